// The TWS socket protocol on the wire, text mode: every message after the opening "API\0" is a
// frame of a 4-byte big-endian payload length and NUL-terminated text fields, the first field
// being the message id. This module holds the frame decoder, the typed view of the incoming
// messages the account mirror reads, and the encoder of the few read-only requests it sends.
//
// Outgoing messages exist only as the values of ReadRequest: there is no way to build an
// order, cancel or modify message here, so a client built on this module cannot send one.
//
// A peer on a local port is still outside input: the decoder caps a frame at kMaxPayload bytes
// before anything is allocated, and anything it cannot read is a ProtocolError (the caller
// drops the connection). Plain values and functions; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::account::tws {

// A frame longer than this is refused before it is read (the reference clients stop at the
// same 16 MB).
inline constexpr uint32_t kMaxPayload = 0xFFFFFF;

// The server versions we accept; below 100 the framing differs, above 176 layouts change.
inline constexpr int kMinServerVersion = 100;
inline constexpr int kMaxServerVersion = 176;

class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Fields = std::vector<std::string>;

// Accumulates bytes and cuts whole frames out of them.
class FrameDecoder {
 public:
  // Appends received bytes. Throws ProtocolError when a length prefix is 0 or above kMaxPayload.
  void feed(std::string_view bytes);
  // The next whole payload, or nullopt until more bytes arrive.
  std::optional<std::string> next();
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  void check_length();
  std::string buffer_;
  size_t start_ = 0;
};

// Splits a payload into its fields. Throws ProtocolError when the payload does not end with the
// NUL of its last field.
Fields split_fields(std::string_view payload);

// Numbers the way the gateway writes them ("", "-1", "1.5E7", "Infinity"). Empty is 0; text
// that is not a number throws ProtocolError.
int64_t to_int(std::string_view field);
double to_double(std::string_view field);
// "Unset" markers (2147483647, 1.7976931348623157E308, ...) read as 0 for amounts and sizes.
double to_amount(std::string_view field);
// Turns the \uXXXX escapes of error texts back into UTF-8.
std::string unescape_text(std::string_view text);

// ---- incoming messages the mirror reads (ids as the server sends them) ----

namespace in {
inline constexpr int kError = 4;
inline constexpr int kAccountValue = 6;
inline constexpr int kPortfolio = 7;
inline constexpr int kAccountTime = 8;
inline constexpr int kNextValidId = 9;
inline constexpr int kManagedAccounts = 15;
inline constexpr int kCurrentTime = 49;
inline constexpr int kAccountDownloadEnd = 54;
inline constexpr int kPosition = 61;
inline constexpr int kPositionEnd = 62;
inline constexpr int kAccountSummary = 63;
inline constexpr int kAccountSummaryEnd = 64;
}  // namespace in

struct Contract {
  int64_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string exchange;  // the primary exchange in portfolio items
  std::string currency;
  std::string local_symbol;
};

struct ErrorEvent {
  int64_t id = 0;
  int code = 0;
  std::string text;
};

struct SummaryRow {
  int req_id = 0;
  std::string account;
  std::string tag;
  std::string value;  // kept as text: some tags are not numbers
  std::string currency;
};

struct PortfolioItem {
  Contract contract;
  double position = 0;
  double market_price = 0;
  double market_value = 0;
  double average_cost = 0;
  double unrealized_pnl = 0;
  std::string account;
};

struct PositionItem {
  std::string account;
  Contract contract;
  double position = 0;
  double average_cost = 0;
};

// Message id of a payload's fields (the first field). Throws ProtocolError.
int message_id(const Fields& f);
// Typed readers; each throws ProtocolError when the fields are too few or not numbers where
// numbers belong. `server_version` decides the optional trailing fields.
ErrorEvent read_error(const Fields& f, int server_version);
SummaryRow read_summary(const Fields& f);
PortfolioItem read_portfolio(const Fields& f);
PositionItem read_position(const Fields& f);
std::vector<std::string> read_managed_accounts(const Fields& f);
// The single data field of short messages (nextValidId, *End) after id and version.
std::string read_single(const Fields& f);

// ---- outgoing: the read-only requests, and nothing else ----

// The opening bytes: "API\0" and the framed version range "v100..176".
std::string handshake_bytes();
// The server's answer to the handshake: {version, connection time}. Throws ProtocolError.
int read_handshake_reply(const Fields& f);

class ReadRequest {
 public:
  static ReadRequest start_api(int client_id);
  static ReadRequest account_summary(int req_id, std::string_view tags);
  static ReadRequest cancel_account_summary(int req_id);
  static ReadRequest positions();
  static ReadRequest cancel_positions();
  static ReadRequest account_updates(bool subscribe, std::string_view account);
  static ReadRequest current_time();

  int id() const { return id_; }
  // The whole frame: length prefix and fields.
  std::string frame() const;

 private:
  ReadRequest(int id, Fields fields) : id_(id), fields_(std::move(fields)) {}
  int id_;
  Fields fields_;  // every field after the id
};

// Ids of the outgoing requests that change something at the broker (orders, cancels, exercise,
// account configuration). None of them can be built above; tests check the wire against this.
bool is_write_request_id(int id);

}  // namespace kovra::account::tws
