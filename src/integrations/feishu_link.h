// The bot's long connection to the Feishu open platform: endpoint discovery over HTTP(S), then a
// WebSocket (ws:// or wss://, Boost.Beast over OpenSSL) carrying binary protobuf frames
// (feishu_frame.h). The client pings at the server's interval, treats a silence of one whole
// interval after a ping as a dead connection, acknowledges every completed event at once (before
// it is processed, so Feishu does not push it again after 3 s), reassembles fragmented payloads
// and reconnects with the server's pause between attempts (never less than `min_retry`). A
// malformed or oversized frame ends the connection and is followed by a reconnect.
//
// run_long_connection() runs on the caller's thread until stop is requested (immediate: the
// event loop is stopped from the stop callback) or until the platform refuses the credentials.
#pragma once

#include "core/json.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kovra::integrations::feishu {

struct ClientConfig {
  int reconnect_count = -1;  // attempts after a drop; negative: without limit
  int reconnect_interval_s = 120;
  int reconnect_nonce_s = 30;  // random pause before the first attempt, at most this
  int ping_interval_s = 120;
};
// Reads a ClientConfig object; nullopt unless all four fields are integers and the intervals
// positive (a partial config would otherwise give a zero ping interval and a ping flood).
std::optional<ClientConfig> parse_client_config(const Json& j);

struct LinkOptions {
  std::string base_url;  // the open platform, e.g. "https://open.feishu.cn"
  std::string app_id;
  std::string app_secret;
  std::chrono::milliseconds min_retry{1000};
  size_t max_frame_bytes = 1 << 20;
  std::string log_tag;  // "[feishu] user=3"
};

struct LinkEvents {
  // A completed event payload (UTF-8 JSON), already acknowledged; runs on the connection's
  // thread and must return at once.
  std::function<void(std::string payload)> on_event;
  // Connected (true) or dropped (false); optional.
  std::function<void(bool connected)> on_state;
};

// Returns when stop is requested or the platform refused the app for good (bad credentials,
// forbidden); the reason is logged.
void run_long_connection(std::stop_token stop, const LinkOptions& options, const LinkEvents& events);

// Collects fragments of one payload (headers "message_id", "sum", "seq"); a partial set older
// than 5 s is dropped. Bounded: at most 32 partial payloads of at most 64 fragments each.
class Reassembler {
 public:
  // The whole payload when `frame` completes it (a single-fragment frame completes at once).
  std::optional<std::string> add(const std::string& message_id, int sum, int seq, std::string part,
                                 std::chrono::steady_clock::time_point now);

 private:
  struct Partial {
    std::vector<std::optional<std::string>> parts;
    std::chrono::steady_clock::time_point touched;
  };
  std::map<std::string, Partial> partial_;
};

}  // namespace kovra::integrations::feishu
