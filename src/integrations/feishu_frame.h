// The frames of the Feishu long connection: each binary WebSocket message holds one protobuf
// message `Frame` {1 SeqID uint64, 2 LogID uint64, 3 service int32, 4 method int32, 5 headers
// (repeated {1 key, 2 value}), 6 payload_encoding, 7 payload_type, 8 payload bytes, 9 LogIDNew}.
// Fields 1-4 are always written and required when reading; unknown fields are skipped.
// Pure functions over plain records; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::integrations::feishu {

inline constexpr int32_t kMethodControl = 0;  // ping, pong
inline constexpr int32_t kMethodData = 1;     // event, card

struct Frame {
  uint64_t seq_id = 0;
  uint64_t log_id = 0;
  int32_t service = 0;
  int32_t method = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_encoding;
  std::string payload_type;
  std::optional<std::string> payload;
  std::string log_id_new;

  // The first header of that key, or "".
  std::string header(std::string_view key) const;
};

std::string encode_frame(const Frame& frame);
// nullopt for anything malformed: truncated varints or lengths, wrong wire types for known
// fields, a missing required field, a header without key or value, group wire types.
std::optional<Frame> decode_frame(std::string_view bytes);

// The client's ping for the connection's service id.
Frame ping_frame(int32_t service);
// The acknowledgement of a completed data frame: the same ids and headers, plus "biz_rt", and
// the payload {"code":200}.
Frame ack_frame(const Frame& data, int64_t handling_ms);

}  // namespace kovra::integrations::feishu
