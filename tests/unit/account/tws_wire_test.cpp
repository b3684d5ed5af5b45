/*
 * Checks the gateway wire layer: FrameDecoder cuts length-prefixed frames out of a byte stream,
 * each payload is split into NUL-terminated text fields, and those fields are read as numbers and
 * typed messages. Malformed input of any kind must surface as ProtocolError rather than a crash.
 * The outbound side is checked byte for byte. Every ReadRequest factory must produce a frame whose
 * leading field is its own id, and that id must never be a write-request id. Two helpers build raw
 * frames and byte strings, so payloads can hold embedded NULs.
 */
#include "account/tws_wire.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kovra::account::tws {
namespace {

// Prepends a four-byte big-endian length to the payload; for example, a 5-byte payload gets the
// prefix 00 00 00 05.
std::string frame_of(std::string_view payload) {
  uint32_t n = uint32_t(payload.size());
  // Each char(...) keeps only the low byte of the shifted value, so the four chars are the
  // length's bytes from most to least significant.
  std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out + std::string(payload);
}

// Builds a string from raw byte values, so literals can hold zero bytes and values above 127.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(char(b));
  return out;
}

TEST(FrameDecoder, CutsWholeFramesFromAnySplitOfTheStream) {
  // The explicit lengths are needed because the payloads contain NULs: 8 is "9\0" (2) + "1\0" (2)
  // + "117\0" (4), and 5 is "62\0" (3) + "1\0" (2).
  std::string stream = frame_of(std::string("9\0" "1\0" "117\0", 8)) + frame_of(std::string("62\0" "1\0", 5));
  // Feeding one byte at a time, three at a time and all at once must give the same two payloads,
  // so a length prefix or body split across calls is reassembled.
  for (size_t chunk : {size_t(1), size_t(3), stream.size()}) {
    FrameDecoder d;
    std::vector<std::string> got;
    for (size_t i = 0; i < stream.size(); i += chunk) {
      // substr clamps at the end of the stream, so the last chunk may be shorter than the step.
      d.feed(std::string_view(stream).substr(i, chunk));
      while (auto p = d.next()) got.push_back(*p);
    }
    ASSERT_EQ(got.size(), 2u) << chunk;
    EXPECT_EQ(split_fields(got[0]), (Fields{"9", "1", "117"}));
    EXPECT_EQ(split_fields(got[1]), (Fields{"62", "1"}));
    // Nothing may stay buffered once both frames have been taken out.
    EXPECT_EQ(d.buffered(), 0u);
  }
}

TEST(FrameDecoder, RefusesAnOversizedOrEmptyLengthBeforeReadingTheBody) {
  FrameDecoder big;
  // The length alone is enough to refuse: nothing of the claimed gigabyte is awaited.
  EXPECT_THROW(big.feed(bytes({0x40, 0x00, 0x00, 0x00})), ProtocolError);
  // A length one past the 16777215-byte cap (0x00FFFFFF) is refused even though a body byte
  // follows.
  FrameDecoder just_over;
  EXPECT_THROW(just_over.feed(bytes({0x01, 0x00, 0x00, 0x00, '7'})), ProtocolError);
  FrameDecoder empty;
  // A zero length is refused too, so an empty payload never reaches next().
  EXPECT_THROW(empty.feed(bytes({0, 0, 0, 0})), ProtocolError);

  FrameDecoder at_cap;  // exactly the cap is a legal frame still being received
  EXPECT_NO_THROW(at_cap.feed(bytes({0x00, 0xFF, 0xFF, 0xFF, '7'})));
  // Only one of the 16777215 body bytes has arrived, so no frame is complete yet.
  EXPECT_FALSE(at_cap.next());
}

TEST(Fields, PayloadMustEndWithANulAndKeepsEmptyFields) {
  // The payload is 16 bytes: 2 + 2 + 3 + 5 + 3 + 1. The final lone NUL ends an empty sixth field,
  // which is kept rather than dropped.
  EXPECT_EQ(split_fields(std::string("4\0" "2\0" "-1\0" "2104\0" "ok\0" "\0", 16)),
            (Fields{"4", "2", "-1", "2104", "ok", ""}));
  // A payload without a trailing NUL, or an empty one, has no terminated field and is refused.
  EXPECT_THROW(split_fields("9"), ProtocolError);
  EXPECT_THROW(split_fields(""), ProtocolError);
}

TEST(Numbers, ReadTheWayTheGatewayWritesThem) {
  struct Case {
    const char* text;
    double value;   // to_double
    double amount;  // to_amount: unset markers and infinities are 0
  };
  // to_double reads an empty string as 0 and accepts a leading plus, exponents and comma thousands
  // separators. to_amount agrees, except that values equal to the 32-bit or 64-bit integer
  // maximum, the largest double, or infinity come back as 0.
  const Case cases[] = {
      {"", 0, 0},
      {"-10", -10, -10},
      {"1.5E7", 1.5e7, 1.5e7},
      {"1,234.5", 1234.5, 1234.5},
      {"+3", 3, 3},
      {"2147483647", 2147483647.0, 0},
      {"9223372036854775807", 9223372036854775807.0, 0},
      {"1.7976931348623157E308", 1.7976931348623157e308, 0},
      {"Infinity", HUGE_VAL, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_double(c.text), c.value) << c.text;
    EXPECT_EQ(to_amount(c.text), c.amount) << c.text;
  }
  // to_int reads empty as 0 but refuses letters, trailing junk, a decimal point and a doubled
  // sign.
  EXPECT_EQ(to_int(""), 0);
  EXPECT_EQ(to_int("-1"), -1);
  for (const char* bad : {"abc", "12x", "1.5", "--1"}) EXPECT_THROW(to_int(bad), ProtocolError) << bad;
  // to_double refuses hex notation and a second decimal point.
  for (const char* bad : {"abc", "1.2.3", "0x10"}) EXPECT_THROW(to_double(bad), ProtocolError) << bad;
}

TEST(Messages, TooFewFieldsIsAProtocolErrorNotACrash) {
  Fields portfolio(19, "0");
  portfolio[0] = "7";
  // A portfolio message of 19 fields is too short for read_portfolio and must throw instead of
  // indexing past the end.
  EXPECT_THROW(read_portfolio(portfolio), ProtocolError);
  EXPECT_THROW(read_position(Fields{"61", "3", "DU1"}), ProtocolError);
  EXPECT_THROW(read_summary(Fields{"63", "1"}), ProtocolError);
  EXPECT_THROW(read_error(Fields{"4", "2", "-1"}, 176), ProtocolError);
  EXPECT_THROW(message_id(Fields{"x"}), ProtocolError);
  // The handshake offers versions up to 176. A reply of 200 is refused, as is a reply that has the
  // version but no time field.
  EXPECT_THROW(read_handshake_reply(Fields{"200", "20260101 00:00:00 EST"}), ProtocolError);
  EXPECT_THROW(read_handshake_reply(Fields{"176"}), ProtocolError);
  EXPECT_EQ(read_handshake_reply(Fields{"176", "20230228 17:24:14 EST"}), 176);
}

TEST(Messages, ErrorTextEscapesAndManagedAccountLists) {
  ErrorEvent e = read_error(Fields{"4", "2", "-1", "1100", "\\u8fde\\u63a5 lost \\u00e9", ""}, 176);
  EXPECT_EQ(e.code, 1100);
  EXPECT_EQ(e.id, -1);
  EXPECT_EQ(e.text, "连接 lost é");
  // Escapes with fewer than four hex digits, or with non-hex digits, are left as written.
  EXPECT_EQ(unescape_text("bad \\u12 and \\uZZZZ"), "bad \\u12 and \\uZZZZ");
  // The empty account name after the trailing comma is dropped.
  EXPECT_EQ(read_managed_accounts(Fields{"15", "1", "DU1,DU2,"}), (std::vector<std::string>{"DU1", "DU2"}));
}

TEST(ReadRequests, BytesOnTheWire) {
  EXPECT_EQ(handshake_bytes(), bytes({0x41, 0x50, 0x49, 0x00, 0x00, 0x00, 0x00, 0x09}) + "v100..176");
  // The payload is "71\0" (3) + "2\0" (2) + "95\0" (3) + "\0" (1) = 9 bytes, which matches the
  // prefix, and it ends with an empty field.
  EXPECT_EQ(ReadRequest::start_api(95).frame(), bytes({0, 0, 0, 9}) + std::string("71\0" "2\0" "95\0" "\0", 9));
  // Only the size is pinned: the four prefix bytes plus a 78-byte payload.
  EXPECT_EQ(ReadRequest::account_summary(9001, "NetLiquidation,TotalCashValue,AvailableFunds,GrossPositionValue")
                .frame()
                .size(),
            4u + 78u);
  // The boolean is written as the field "1".
  EXPECT_EQ(ReadRequest::account_updates(true, "U1").frame(), frame_of(std::string("6\0" "2\0" "1\0" "U1\0", 9)));
}

TEST(ReadRequests, NoneIsAWriteMessage) {
  const ReadRequest all[] = {ReadRequest::start_api(95),         ReadRequest::account_summary(1, "NetLiquidation"),
                             ReadRequest::cancel_account_summary(1), ReadRequest::positions(),
                             ReadRequest::cancel_positions(),    ReadRequest::account_updates(true, "U1"),
                             ReadRequest::account_updates(false, "U1"), ReadRequest::current_time()};
  for (const ReadRequest& r : all) {
    EXPECT_FALSE(is_write_request_id(r.id())) << r.id();
    // substr(4) strips the length prefix, so the first payload field must parse back to the
    // request's own id.
    EXPECT_EQ(message_id(split_fields(r.frame().substr(4))), r.id());
  }
  // These ids must be classed as writes, so none of the factories above may emit them.
  for (int id : {3, 4, 15, 19, 21, 58}) EXPECT_TRUE(is_write_request_id(id)) << id;
}

}  // namespace
}  // namespace kovra::account::tws
