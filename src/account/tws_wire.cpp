/*
 * Every message is a 4-byte big-endian length followed by a payload of NUL-terminated text fields.
 * FrameDecoder buffers incoming bytes and cuts them into payloads, split_fields turns a payload
 * into fields, and the read_* functions map field positions to typed events. Numbers go through
 * to_int, to_double and to_amount, which throw ProtocolError on text they cannot parse, as do the
 * length and field-count checks. Outgoing, a ReadRequest holds an id and fields that frame()
 * encodes the same way, and handshake_bytes() sends the "API" marker before the framed version
 * range.
 */
#include "account/tws_wire.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace kovra::account::tws {

namespace {

uint32_t read_be32(const char* p) {
  // The unsigned char view keeps bytes of 0x80 and above from sign-extending into the high bits.
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

std::string be32(uint32_t n) {
  std::string out(4, '\0');
  out[0] = char((n >> 24) & 0xFF);
  out[1] = char((n >> 16) & 0xFF);
  out[2] = char((n >> 8) & 0xFF);
  out[3] = char(n & 0xFF);
  return out;
}

// A 5-byte payload gets the header 00 00 00 05 in front of it.
std::string framed(std::string_view payload) { return be32(uint32_t(payload.size())) + std::string(payload); }

// Only a minimum is checked; extra trailing fields are allowed.
void need(const Fields& f, size_t count, const char* what) {
  if (f.size() < count) {
    throw ProtocolError(fmt::format("IB Gateway 消息格式错误: {} 字段不足 ({} < {})", what, f.size(), count));
  }
}

// The text without thousands separators and a leading '+', which from_chars refuses.
std::string plain_number(std::string_view field) {
  // "+1,234.5" becomes "1234.5".
  std::string s;
  s.reserve(field.size());
  for (char c : field) {
    if (c != ',') s.push_back(c);
  }
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  return s;
}

std::string shown(std::string_view field) {
  // Error messages quote at most the first 40 bytes of a field.
  return std::string(field.substr(0, 40));
}

// Callers check the field count first, since no bounds are checked here.
Contract contract_at(const Fields& f, size_t symbol_at) {
  Contract c;
  c.symbol = f[symbol_at];
  c.sec_type = f[symbol_at + 1];
  return c;
}

}  // namespace

void FrameDecoder::feed(std::string_view bytes) {
  // Drop what was consumed before growing, so a long session keeps one small buffer.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    // Compacting only once the consumed part is at least half the buffer keeps the copying
    // proportional to the bytes received.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  // Check the length of the frame being received before its body is buffered.
  check_length();
  // Checking both before and after the append makes a bad header throw as soon as its 4 bytes are
  // present, before further body bytes are buffered.
  buffer_.append(bytes);
  check_length();
}

void FrameDecoder::check_length() {
  if (buffered() < 4) return;
  uint32_t n = read_be32(buffer_.data() + start_);
  // A zero length is refused here; split_fields would refuse an empty payload anyway.
  if (n == 0) throw ProtocolError("IB Gateway 发来空消息");
  if (n > kMaxPayload) {
    throw ProtocolError(fmt::format("IB Gateway 发来的消息过长 ({} 字节, 上限 {} 字节)", n, kMaxPayload));
  }
}

std::optional<std::string> FrameDecoder::next() {
  check_length();
  if (buffered() < 4) return std::nullopt;
  uint32_t n = read_be32(buffer_.data() + start_);
  // A partial frame stays buffered: a header of 12 with 10 body bytes returns nullopt until two
  // more arrive.
  if (buffered() - 4 < n) return std::nullopt;
  std::string payload = buffer_.substr(start_ + 4, n);
  start_ += 4 + n;
  // Once everything is consumed the buffer is cleared outright instead of waiting for feed() to
  // compact it.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return payload;
}

Fields split_fields(std::string_view payload) {
  // The last byte must be NUL, so the final field is terminated too: "a\0b\0" gives {"a","b"}, and
  // "a\0\0" gives {"a",""}.
  if (payload.empty() || payload.back() != '\0') throw ProtocolError("IB Gateway 消息格式错误 (字段没有结尾)");
  Fields out;
  size_t pos = 0;
  while (pos < payload.size()) {
    size_t end = payload.find('\0', pos);
    out.emplace_back(payload.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

int64_t to_int(std::string_view field) {
  std::string s = plain_number(field);
  // An empty field, or one that was only commas or "+", reads as 0 instead of failing.
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    throw ProtocolError(fmt::format("IB Gateway 消息里的整数无法解析: {}", shown(field)));
  }
  return v;
}

double to_double(std::string_view field) {
  std::string s = plain_number(field);
  if (s.empty()) return 0.0;
  // The protocol's textual infinity maps to HUGE_VAL, which to_amount then turns into 0.
  if (s == "Infinite") return HUGE_VAL;
  if (s == "-Infinite") return -HUGE_VAL;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A magnitude outside double's range becomes 0.0 instead of an error.
  if (ec == std::errc::result_out_of_range) return 0.0;
  if (ec != std::errc() || p != s.data() + s.size()) {
    throw ProtocolError(fmt::format("IB Gateway 消息里的数字无法解析: {}", shown(field)));
  }
  return v;
}

double to_amount(std::string_view field) {
  double v = to_double(field);
  // 2147483647, 9223372036854775807 and DBL_MAX are the protocol's "unset"; an infinite or NaN
  // amount cannot be shown either.
  if (!std::isfinite(v) || v == 2147483647.0 || v == 9223372036854775807.0 || v >= 1.7976931348623157e308) {
    return 0.0;
  }
  return v;
}

std::string unescape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // i + 5 < size ensures all four hex digits are inside the text before they are read.
    if (text[i] == '\\' && i + 5 < text.size() && text[i + 1] == 'u') {
      int a = hex(text[i + 2]), b = hex(text[i + 3]), c = hex(text[i + 4]), d = hex(text[i + 5]);
      if (a >= 0 && b >= 0 && c >= 0 && d >= 0) {
        char32_t cp = char32_t((a << 12) | (b << 8) | (c << 4) | d);
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // lone surrogates are not characters
        if (cp < 0x80) {
          out.push_back(char(cp));
        } else if (cp < 0x800) {
          out.push_back(char(0xC0 | (cp >> 6)));
          out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
          out.push_back(char(0xE0 | (cp >> 12)));
          out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
          out.push_back(char(0x80 | (cp & 0x3F)));
        }
        i += 5;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

int message_id(const Fields& f) {
  need(f, 1, "message");
  int64_t id = to_int(f[0]);
  // Ids outside 0..100000 are refused, so int(id) cannot overflow.
  if (id < 0 || id > 100000) throw ProtocolError(fmt::format("IB Gateway 消息编号无效: {}", shown(f[0])));
  return int(id);
}

ErrorEvent read_error(const Fields& f, int server_version) {
  // 4 · version · id · code · text [· advanced reject JSON (>= 166)]
  need(f, 5, "error");
  (void)server_version;  // the trailing field, when present, is not used
  ErrorEvent e;
  e.id = to_int(f[2]);
  e.code = int(to_int(f[3]));
  e.text = unescape_text(f[4]);
  return e;
}

SummaryRow read_summary(const Fields& f) {
  // 63 · 1 · reqId · account · tag · value · currency
  need(f, 7, "accountSummary");
  // Fields are taken by position: request id, account, tag, value, currency.
  return SummaryRow{int(to_int(f[2])), f[3], f[4], f[5], f[6]};
}

PortfolioItem read_portfolio(const Fields& f) {
  // 7 · 8 · conId · symbol · secType · lastTradeDate · strike · right · multiplier ·
  //   primaryExchange · currency · localSymbol · tradingClass · position · marketPrice ·
  //   marketValue · averageCost · unrealizedPNL · realizedPNL · accountName
  need(f, 20, "updatePortfolio");
  PortfolioItem p;
  p.contract = contract_at(f, 3);
  p.contract.con_id = to_int(f[2]);
  // The exchange is taken from the primaryExchange field.
  p.contract.exchange = f[9];
  p.contract.currency = f[10];
  p.contract.local_symbol = f[11];
  // Amounts go through to_amount, so the protocol's unset values arrive as 0.
  p.position = to_amount(f[13]);
  p.market_price = to_amount(f[14]);
  p.market_value = to_amount(f[15]);
  p.average_cost = to_amount(f[16]);
  p.unrealized_pnl = to_amount(f[17]);
  p.account = f[19];
  return p;
}

PositionItem read_position(const Fields& f) {
  // 61 · 3 · account · conId · symbol · secType · lastTradeDate · strike · right · multiplier ·
  //   exchange · currency · localSymbol · tradingClass · position · avgCost
  need(f, 16, "position");
  PositionItem p;
  p.account = f[2];
  p.contract = contract_at(f, 4);
  p.contract.con_id = to_int(f[3]);
  p.contract.exchange = f[10];
  p.contract.currency = f[11];
  p.contract.local_symbol = f[12];
  p.position = to_amount(f[14]);
  p.average_cost = to_amount(f[15]);
  return p;
}

std::vector<std::string> read_managed_accounts(const Fields& f) {
  need(f, 3, "managedAccounts");
  std::vector<std::string> out;
  size_t pos = 0;
  const std::string& list = f[2];
  // The `<=` bound reads the text after the last comma, and empty pieces are skipped: "A,,B,"
  // gives {"A","B"} and "" gives an empty list.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    if (comma > pos) out.push_back(list.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return out;
}

std::string read_single(const Fields& f) {
  need(f, 3, "message");
  return f[2];
}

std::string handshake_bytes() {
  // The 4 bytes "API\0" go unframed, and then the framed text "v<min>..<max>" offers the version
  // range.
  return std::string("API\0", 4) + framed(fmt::format("v{}..{}", kMinServerVersion, kMaxServerVersion));
}

int read_handshake_reply(const Fields& f) {
  // Exactly two fields are required, the first being the server version, which must lie in the
  // offered range.
  if (f.size() != 2) throw ProtocolError("IB Gateway 握手应答格式错误");
  int64_t v = to_int(f[0]);
  if (v < kMinServerVersion || v > kMaxServerVersion) {
    throw ProtocolError(fmt::format("IB Gateway 版本不受支持 (server version {})", v));
  }
  return int(v);
}

// Each factory pairs a fixed request id with its fields; none of these ids is among those
// is_write_request_id accepts.
ReadRequest ReadRequest::start_api(int client_id) { return {71, {"2", std::to_string(client_id), ""}}; }
ReadRequest ReadRequest::account_summary(int req_id, std::string_view tags) {
  return {62, {"1", std::to_string(req_id), "All", std::string(tags)}};
}
ReadRequest ReadRequest::cancel_account_summary(int req_id) { return {63, {"1", std::to_string(req_id)}}; }
ReadRequest ReadRequest::positions() { return {61, {"1"}}; }
ReadRequest ReadRequest::cancel_positions() { return {64, {"1"}}; }
ReadRequest ReadRequest::account_updates(bool subscribe, std::string_view account) {
  return {6, {"2", subscribe ? "1" : "0", std::string(account)}};
}
ReadRequest ReadRequest::current_time() { return {49, {"1"}}; }

// positions() encodes as the payload "61\0" "1\0", 5 bytes, behind the header 00 00 00 05.
std::string ReadRequest::frame() const {
  std::string payload = std::to_string(id_);
  payload.push_back('\0');
  for (const std::string& field : fields_) {
    payload += field;
    payload.push_back('\0');
  }
  return framed(payload);
}

bool is_write_request_id(int id) {
  // placeOrder, cancelOrder, reqAutoOpenOrders, replaceFA, exerciseOptions, reqGlobalCancel
  switch (id) {
    // True only for these six ids; every other id, unknown ones included, is false.
    case 3: case 4: case 15: case 19: case 21: case 58: return true;
    default: return false;
  }
}

}  // namespace kovra::account::tws
