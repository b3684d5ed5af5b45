// The IBKR account mirror: one background thread that keeps a read-only connection to IB
// Gateway or TWS on this machine and, every interval, writes the account snapshot to the
// status file (ibkr_status.h). On any failure it drops the connection, writes the
// disconnected status with the user-facing message, and tries again on the next tick; there is
// no back-off.
//
// IbkrSync is owned by the sync thread alone (tests drive it on their own thread); the thread
// itself is owned by the application (start_ibkr_sync) and stops when the application goes.
#pragma once

#include "account/tws_client.h"
#include "core/background.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace kovra::account {

namespace fs = std::filesystem;

inline constexpr const char* kLostLinkMessage = "IB Gateway 和盈透服务器的连接中断了, 会自动恢复";

struct SyncSettings {
  std::string host = "127.0.0.1";
  std::vector<int> ports = {4001, 4002, 7496, 7497};  // probed in this order
  int client_id = 95;
  std::chrono::milliseconds interval{5000};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds probe_timeout{400};
  fs::path status_path;
};

// The defaults, with the status file of this data root. Tests and the demo may narrow the
// ports and shorten the waits through KOVRA_IBKR_PORTS ("4002" or "4002,7497"),
// KOVRA_IBKR_INTERVAL_MS and KOVRA_IBKR_CONNECT_TIMEOUT_MS.
SyncSettings sync_settings_from_environment();

// The name shown for a port ("IB Gateway 模拟盘" for 4002).
std::string port_name(int port);

class IbkrSync {
 public:
  explicit IbkrSync(SyncSettings settings, std::stop_token stop = {});
  ~IbkrSync();

  // One tick: connect when needed, snapshot, write. False when it failed (the disconnected
  // status was written).
  bool tick();
  // Ticks until stop is requested, waiting one interval between ticks inside the client.
  void run();
  bool connected() const { return client_ && client_->connected(); }

 private:
  void ensure_connection();
  void drop(const std::string& error_text);

  SyncSettings settings_;
  std::stop_token stop_;
  std::unique_ptr<TwsClient> client_;
  std::string lost_link_;  // set by the client's error events during connect
};

// Starts the sync thread ("ibkr-sync") and prints "[IBKR] 同步线程已启动, 写 <path>"; with
// KOVRA_IBKR_PORTS=off it starts nothing (an empty thread) and leaves the status file alone. The
// caller owns the thread; destroying it stops the sync.
BackgroundThread start_ibkr_sync();

}  // namespace kovra::account
