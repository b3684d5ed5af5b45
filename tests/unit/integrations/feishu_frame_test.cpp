/*
 * Tests the frame codec and link helpers of the Feishu integration. A ping frame must encode to
 * one fixed byte sequence, and a data frame must survive an encode/decode round trip. Malformed
 * input must decode to an empty optional. The reassembler must join fragments by index and drop
 * stale ones. A client config is accepted only with all four fields and a non-zero ping interval.
 */
#include "integrations/feishu_frame.h"
#include "integrations/feishu_link.h"

#include "core/encoding.h"

#include <gtest/gtest.h>

namespace kovra::integrations::feishu {
namespace {

TEST(FeishuFrame, PingMatchesTheWireExample) {
  // Comparing hex text makes a failure show which byte differs; the adjacent literals join at
  // compile time into one expected string.
  EXPECT_EQ(encoding::hex_encode(encode_frame(ping_frame(4242))),
            "080010001892212000" "2a0c0a04747970651204" "70696e67");
}

TEST(FeishuFrame, DataFrameRoundTripsAndAckCopiesIt) {
  Frame f;
  // 1ull << 40 is 1099511627776, past 32 bits, so a codec that kept only the low 32 bits would
  // fail the round trip.
  f.seq_id = 1ull << 40;
  f.log_id = 9;
  f.service = -3;  // int32 is sign-extended on the wire
  f.method = kMethodData;
  f.headers = {{"type", "event"}, {"message_id", "m1"}, {"sum", "1"}, {"seq", "0"}, {"trace_id", "t"}};
  // The explicit length keeps the trailing NUL byte that a C-string constructor would drop, so the
  // payload, including a three-byte UTF-8 character, must be handled as raw bytes.
  f.payload = std::string("{\"a\":\"\xE4\xB8\xAD\"}\0x", 12);
  f.log_id_new = "L";
  auto back = decode_frame(encode_frame(f));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->seq_id, f.seq_id);
  EXPECT_EQ(back->service, -3);
  EXPECT_EQ(back->headers, f.headers);
  EXPECT_EQ(back->payload, f.payload);
  EXPECT_EQ(back->log_id_new, "L");

  // The ack reuses the received frame: seq id, method and headers carry over, a biz_rt header with
  // the given value goes last, and the payload becomes a fixed code-200 body.
  const Frame ack = ack_frame(*back, -5);
  EXPECT_EQ(ack.seq_id, f.seq_id);
  EXPECT_EQ(ack.method, kMethodData);
  EXPECT_EQ(ack.headers.back(), (std::pair<std::string, std::string>{"biz_rt", "-5"}));
  EXPECT_EQ(ack.header("message_id"), "m1");
  EXPECT_EQ(ack.payload, "{\"code\":200}");
}

TEST(FeishuFrame, MalformedFramesAreRefused) {
  const std::string ping = encode_frame(ping_frame(1));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"truncated", ping.substr(0, ping.size() - 2)},
      {"missing method", std::string("\x08\x00\x10\x00\x18\x01", 6)},
      {"header without value", std::string("\x08\x00\x10\x00\x18\x01\x20\x00\x2a\x03\x0a\x01k", 13)},
      {"wrong wire type for SeqID", std::string("\x0a\x00\x10\x00\x18\x01\x20\x00", 8)},
      {"length past the end", std::string("\x08\x00\x10\x00\x18\x01\x20\x00\x42\x7f", 10)},
      {"eleven-byte varint", std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12)},
      {"group wire type", std::string("\x08\x00\x10\x00\x18\x01\x20\x00\x5b", 9)},
      {"field zero", std::string("\x00\x00", 2)},
  };
  // Every case must be refused as a whole rather than decoded partly; the streamed name says which
  // case failed.
  for (const auto& c : cases) EXPECT_FALSE(decode_frame(c.bytes).has_value()) << c.name;
  // unknown fields of every plain wire type are skipped
  EXPECT_TRUE(decode_frame(ping + std::string("\x50\x05\x59\x01\x02\x03\x04\x05\x06\x07\x08\x5d\x01\x02\x03\x04\x62\x01z", 19))
                  .has_value());
}

TEST(FeishuLink, FragmentsAreJoinedInOrderAndOldOnesExpire) {
  Reassembler r;
  // An hour after the steady clock's zero gives a fixed time base that does not depend on the real
  // clock.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // A single-part message is returned at once without being buffered.
  EXPECT_EQ(r.add("m", 1, 0, "whole", t0), "whole");
  // Parts may arrive in any order: index 2, then 0, then 1 completes "abc" in index order, and
  // only the last missing part returns a value.
  EXPECT_FALSE(r.add("m", 3, 2, "c", t0));
  EXPECT_FALSE(r.add("m", 3, 0, "a", t0));
  EXPECT_EQ(r.add("m", 3, 1, "b", t0), "abc");
  EXPECT_FALSE(r.add("n", 2, 0, "x", t0));
  EXPECT_FALSE(r.add("n", 2, 1, "y", t0 + std::chrono::seconds(6))) << "the first half was dropped after 5 s";
  // Index 5 of a two-part message and a count of 1000 parts are both refused rather than buffered.
  EXPECT_FALSE(r.add("k", 2, 5, "bad seq", t0));
  EXPECT_FALSE(r.add("k", 1000, 0, "too many parts", t0));
}

TEST(FeishuLink, ClientConfigNeedsAllFourFields) {
  auto c = parse_client_config(
      Json{{"ReconnectCount", -1}, {"ReconnectInterval", 2}, {"ReconnectNonce", 0}, {"PingInterval", 1}});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->ping_interval_s, 1);
  EXPECT_FALSE(parse_client_config(Json{{"PingInterval", 5}}));  // partial: would mean a ping flood
  // With all four fields present, a ping interval of zero is still refused.
  EXPECT_FALSE(parse_client_config(
      Json{{"ReconnectCount", -1}, {"ReconnectInterval", 2}, {"ReconnectNonce", 0}, {"PingInterval", 0}}));
}

}  // namespace
}  // namespace kovra::integrations::feishu
