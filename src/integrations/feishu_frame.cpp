/*
 * Encodes and decodes the long connection's binary frames in the protocol-buffers wire format,
 * written by hand. Fields 1–4 are varints (seq_id, log_id, service, method), field 5 repeats
 * header messages with key (1) and value (2), and fields 6–9 are byte strings. Reader walks a
 * buffer with bounds checks, and every malformed input makes decoding return nullopt instead of
 * throwing. ping_frame and ack_frame build the control and acknowledgement frames the connection
 * sends.
 */
#include "integrations/feishu_frame.h"

namespace kovra::integrations::feishu {

namespace {

enum WireType : uint32_t { wire_varint = 0, wire_fixed64 = 1, wire_bytes = 2, wire_start_group = 3, wire_end_group = 4, wire_fixed32 = 5 };

// Emits 7 bits per byte, low bits first, with the high bit meaning "more follows": 300 becomes
// 0xAC 0x02.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The tag packs the field number above the 3-bit wire type: field 5 as bytes gives (5<<3)|2 = 42.
void put_tag(std::string& out, uint32_t field, WireType type) { put_varint(out, (uint64_t{field} << 3) | type); }

void put_bytes(std::string& out, uint32_t field, std::string_view bytes) {
  put_tag(out, field, wire_bytes);
  put_varint(out, bytes.size());
  out.append(bytes);
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }

  bool varint(uint64_t& v) {
    v = 0;
    // Accepts at most 10 bytes (shifts 0..63); input that ends mid-varint fails.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= in_.size()) return false;
      const auto byte = static_cast<uint8_t>(in_[pos_++]);
      v |= uint64_t{byte & 0x7fu} << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;  // more than 10 bytes
  }

  bool bytes(std::string_view& out) {
    uint64_t n = 0;
    // The length is checked against the remaining bytes before slicing, so a declared length past
    // the end fails.
    if (!varint(n) || n > in_.size() - pos_) return false;
    out = in_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }

  bool skip(uint32_t type) {
    uint64_t ignored = 0;
    std::string_view ignored_bytes;
    switch (type) {
      case wire_varint: return varint(ignored);
      case wire_fixed64: return advance(8);
      case wire_fixed32: return advance(4);
      case wire_bytes: return bytes(ignored_bytes);
      default: return false;  // groups are not used by this protocol
    }
  }

 private:
  bool advance(size_t n) {
    if (n > in_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  std::string_view in_;
  size_t pos_ = 0;
};

bool decode_header(std::string_view bytes, std::pair<std::string, std::string>& out) {
  Reader r(bytes);
  bool has_key = false, has_value = false;
  while (!r.done()) {
    uint64_t tag = 0;
    if (!r.varint(tag)) return false;
    const auto field = static_cast<uint32_t>(tag >> 3), type = static_cast<uint32_t>(tag & 7);
    // Key and value must be byte strings; either field with another wire type fails, and other
    // fields are skipped. A repeated key or value overwrites the earlier one.
    if ((field == 1 || field == 2) && type == wire_bytes) {
      std::string_view text;
      if (!r.bytes(text)) return false;
      (field == 1 ? out.first : out.second) = std::string(text);
      (field == 1 ? has_key : has_value) = true;
    } else if (field == 1 || field == 2 || !r.skip(type)) {
      return false;
    }
  }
  // Both key and value must be present.
  return has_key && has_value;
}

}  // namespace

std::string Frame::header(std::string_view key) const {
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return "";
}

std::string encode_frame(const Frame& f) {
  std::string out;
  put_tag(out, 1, wire_varint);
  put_varint(out, f.seq_id);
  put_tag(out, 2, wire_varint);
  put_varint(out, f.log_id);
  put_tag(out, 3, wire_varint);
  put_varint(out, static_cast<uint64_t>(static_cast<int64_t>(f.service)));  // int32: sign-extended
  put_tag(out, 4, wire_varint);
  put_varint(out, static_cast<uint64_t>(static_cast<int64_t>(f.method)));
  for (const auto& [key, value] : f.headers) {
    std::string h;
    put_bytes(h, 1, key);
    put_bytes(h, 2, value);
    put_bytes(out, 5, h);
  }
  // Empty string fields are omitted, and a missing payload is omitted too.
  if (!f.payload_encoding.empty()) put_bytes(out, 6, f.payload_encoding);
  if (!f.payload_type.empty()) put_bytes(out, 7, f.payload_type);
  if (f.payload) put_bytes(out, 8, *f.payload);
  if (!f.log_id_new.empty()) put_bytes(out, 9, f.log_id_new);
  return out;
}

std::optional<Frame> decode_frame(std::string_view bytes) {
  Frame f;
  unsigned required = 0;
  Reader r(bytes);
  while (!r.done()) {
    uint64_t tag = 0;
    if (!r.varint(tag)) return std::nullopt;
    const auto field = static_cast<uint32_t>(tag >> 3), type = static_cast<uint32_t>(tag & 7);
    // Field number 0 never occurs in valid data, so it rejects the frame.
    if (field == 0) return std::nullopt;
    if (field >= 1 && field <= 4) {
      uint64_t v = 0;
      if (type != wire_varint || !r.varint(v)) return std::nullopt;
      if (field == 1) f.seq_id = v;
      if (field == 2) f.log_id = v;
      // Only the low 32 bits are kept: -1, encoded sign-extended as 10 bytes of all ones, decodes
      // back to -1.
      if (field == 3) f.service = static_cast<int32_t>(static_cast<uint32_t>(v));
      if (field == 4) f.method = static_cast<int32_t>(static_cast<uint32_t>(v));
      // Bits 1 to 4 record the required varint fields, so all four give 0b11110, the value checked
      // after the loop.
      required |= 1u << field;
    } else if (field >= 5 && field <= 9) {
      std::string_view value;
      if (type != wire_bytes || !r.bytes(value)) return std::nullopt;
      switch (field) {
        case 5: {
          std::pair<std::string, std::string> h;
          if (!decode_header(value, h)) return std::nullopt;
          f.headers.push_back(std::move(h));
          break;
        }
        case 6: f.payload_encoding = std::string(value); break;
        case 7: f.payload_type = std::string(value); break;
        case 8: f.payload = std::string(value); break;
        case 9: f.log_id_new = std::string(value); break;
      }
    } else if (!r.skip(type)) {
      return std::nullopt;
    }
  }
  if (required != 0b11110) return std::nullopt;
  return f;
}

Frame ping_frame(int32_t service) {
  Frame f;
  f.service = service;
  f.method = kMethodControl;
  f.headers = {{"type", "ping"}};
  return f;
}

// Echoes the data frame's ids, service and headers, and appends "biz_rt" with the handling time in
// milliseconds.
Frame ack_frame(const Frame& data, int64_t handling_ms) {
  Frame ack;
  ack.seq_id = data.seq_id;
  ack.log_id = data.log_id;
  ack.service = data.service;
  ack.method = kMethodData;
  ack.headers = data.headers;
  ack.headers.emplace_back("biz_rt", std::to_string(handling_ms));
  ack.payload = std::string(R"({"code":200})");
  return ack;
}

}  // namespace kovra::integrations::feishu
