/*
 * Runs the account mirror. It reads its settings from the environment, finds a listening port,
 * connects a TwsClient, and on each tick refreshes the client and writes the snapshot. Every
 * failure goes through drop, which disconnects, discards the client and writes the disconnected
 * status with the message from failure_message; the next tick then connects from scratch. run
 * alternates ticks with waits of one interval: inside the client while connected, through
 * sleep_for otherwise. Both waits end when the stop token fires.
 */
#include "account/ibkr_sync.h"

#include "account/ibkr_snapshot.h"
#include "account/ibkr_status.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

#include <cstdlib>
#include <fmt/format.h>
#include <typeinfo>

namespace kovra::account {

namespace {

std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  // Only a whole positive decimal number is accepted; "abc", "10ms", "0" or "-5" fall back to the
  // default.
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end && *end == '\0' && n > 0) ? std::chrono::milliseconds(n) : fallback;
}

void say(const std::string& line) { log::console(line); }

}  // namespace

SyncSettings sync_settings_from_environment() {
  SyncSettings s;
  if (const char* ports = std::getenv("KOVRA_IBKR_PORTS"); ports && *ports) {
    std::vector<int> list;
    // Entries that atoi reads as 0 (e.g. "x") or that fall outside 1..65535 are skipped: "4002, x,
    // 70000" leaves only 4002. If nothing survives, the default list stays.
    for (const std::string& part : text::split(ports, ",")) {
      int port = std::atoi(text::trim(part).c_str());
      if (port > 0 && port < 65536) list.push_back(port);
    }
    if (!list.empty()) s.ports = list;
  }
  s.interval = env_ms("KOVRA_IBKR_INTERVAL_MS", s.interval);
  s.connect_timeout = env_ms("KOVRA_IBKR_CONNECT_TIMEOUT_MS", s.connect_timeout);
  s.status_path = paths::ibkr_status_path();
  return s;
}

std::string port_name(int port) {
  switch (port) {
    case 4001: return "IB Gateway 实盘";
    case 4002: return "IB Gateway 模拟盘";
    case 7496: return "TWS 实盘";
    case 7497: return "TWS 模拟盘";
    default: return "IB Gateway";
  }
}

IbkrSync::IbkrSync(SyncSettings settings, std::stop_token stop) : settings_(std::move(settings)), stop_(stop) {}

IbkrSync::~IbkrSync() {
  if (client_) client_->disconnect();
}

void IbkrSync::ensure_connection() {
  // A live client is reused. A dead one is disconnected and released before probing starts.
  if (client_ && client_->connected()) return;
  if (client_) {
    client_->disconnect();
    client_.reset();
  }
  int port = 0;
  // The first port that answers the probe, in settings order, is used.
  for (int candidate : settings_.ports) {
    if (probe_port(settings_.host, candidate, settings_.probe_timeout)) {
      port = candidate;
      break;
    }
  }
  if (port == 0) {
    std::vector<std::string> names;
    for (int p : settings_.ports) names.push_back(std::to_string(p));
    // The "没有 IB Gateway" text in this message is what failure_message passes through unchanged.
    throw TwsClientError("本机没有 IB Gateway / TWS 端口 (" + text::join(names, "/") + ")");
  }
  // Cleared before each attempt. The callback keeps the first lost-link message raised by error
  // code 1100 or 2110.
  lost_link_.clear();
  client_ = std::make_unique<TwsClient>(
      [this](const tws::ErrorEvent& e) {
        if ((e.code == 1100 || e.code == 2110) && lost_link_.empty()) lost_link_ = kLostLinkMessage;
      },
      stop_);
  try {
    client_->connect(settings_.host, port, settings_.client_id, settings_.connect_timeout);
  } catch (const std::exception&) {
    // A connect that failed after such an event reports the lost-link message. That message starts
    // with the gateway name, so failure_message shows it as it is. Any other connect failure
    // propagates unchanged.
    if (!lost_link_.empty()) throw TwsClientError(lost_link_);
    throw;
  }
  // connect returned without throwing but no session came up; the Accept hint in this text also
  // passes through failure_message unchanged.
  if (!client_->connected()) {
    throw TwsClientError(fmt::format("{}:{} 连上但会话失败, 看 Gateway 是否要点 Accept", settings_.host, port));
  }
  say(fmt::format("[IBKR] 已连接 {} {}", port, port_name(port)));
}

bool IbkrSync::tick() {
  // Any std::exception from connecting, refreshing or building the snapshot becomes a drop.
  try {
    ensure_connection();
    client_->refresh(settings_.connect_timeout);
    Json snapshot = build_snapshot(client_->summary(), client_->portfolio(), client_->positions(), clock::now());
    // A refused write skips this tick's file; the connection is fine.
    (void)write_ibkr_status(settings_.status_path, snapshot);
    return true;
  } catch (const std::exception& e) {
    std::string text = e.what();
    // An empty what() is replaced by the exception's type name, so failure_message never gets
    // blank text.
    drop(text.empty() ? typeid(e).name() : text);
    return false;
  }
}

void IbkrSync::drop(const std::string& error_text) {
  std::string message = failure_message(error_text);
  say("[IBKR] " + message);
  if (client_) {
    client_->disconnect();
    client_.reset();
  }
  (void)write_ibkr_status(settings_.status_path, disconnected_status(message, clock::now()));
}

void IbkrSync::run() {
  while (!stop_.stop_requested()) {
    bool ok = false;
    try {
      // tick already catches std::exception; this guard catches anything that escapes from tick's
      // own handler, i.e. from drop.
      ok = tick();
    } catch (const std::exception& e) {
      drop(e.what());
    }
    // After a good tick the wait runs inside the client. If the link dies during the wait, drop
    // runs at once with the client's failure text, or "peer closed", which failure_message turns
    // into the reconnecting message.
    if (ok && connected()) {
      client_->wait(settings_.interval);
      if (stop_.stop_requested()) break;
      if (connected()) continue;
      // Lost while waiting: say so now rather than at the next tick.
      drop(client_ && !client_->failure().empty() ? client_->failure() : "peer closed");
    }
    // Reached after a failed tick or a link lost while waiting, so the next connect attempt comes
    // one interval later; sleep_for ends early when stop is requested.
    sleep_for(stop_, settings_.interval);
  }
  if (client_) client_->disconnect();
}

BackgroundThread start_ibkr_sync() {
  // Benchmarks and tests that lay their own status file down switch the mirror off, so no
  // tick overwrites it.
  if (const char* ports = std::getenv("KOVRA_IBKR_PORTS"); ports && std::string_view(ports) == "off") {
    say("[IBKR] 同步线程未启动 (KOVRA_IBKR_PORTS=off)");
    return {};
  }
  SyncSettings settings = sync_settings_from_environment();
  say(fmt::format("[IBKR] 同步线程已启动, 写 {}", settings.status_path.string()));
  // The settings are copied into the lambda, and IbkrSync is built on the new thread with that
  // thread's stop token, so it lives and dies there.
  return BackgroundThread("ibkr-sync", [settings](std::stop_token stop) {
    IbkrSync sync(settings, stop);
    sync.run();
  });
}

}  // namespace kovra::account
