#include "integrations/feishu_bot.h"

#include "core/clock.h"
#include "core/text.h"

#include <gtest/gtest.h>

namespace kovra::integrations {
namespace {

TEST(FeishuBot, BindCommand) {
  const struct {
    const char* text;
    std::optional<std::string> code;
  } cases[] = {
      {"/bind 123456", "123456"},  {"  /bind \t 012345  ", "012345"}, {"/bind 12345", std::nullopt},
      {"/bind 1234567", std::nullopt}, {"/bind123456", std::nullopt}, {"/bind 12a456", std::nullopt},
      {"please /bind 123456", std::nullopt}, {"/bind 123456 now", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bind_command_code(c.text), c.code) << c.text;
}

TEST(FeishuBot, EventFieldsAndText) {
  const std::string event =
      R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1"},"event":{"sender":{"sender_id":{"open_id":"ou_1"}},)"
      R"("message":{"message_id":"om_1","chat_id":"oc_1","chat_type":"p2p","message_type":"text","content":"{\"text\":\" hi \"}"}}})";
  auto m = parse_message_event(event);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->open_id, "ou_1");
  EXPECT_EQ(m->message_id, "om_1");
  EXPECT_EQ(m->chat_type, "p2p");
  EXPECT_EQ(message_text(m->content), "hi");
  EXPECT_EQ(message_text("  plain  "), "plain");
  EXPECT_FALSE(parse_message_event(R"({"event":{"sender":{"sender_id":{}},"message":{}}})"));
  EXPECT_FALSE(parse_message_event(R"({"event":{"sender":{"sender_id":{"open_id":"ou"}}}})"));
  EXPECT_FALSE(parse_message_event("not json"));
}

ChatAnswer gather(const std::vector<std::string>& lines) {
  ChatAnswer a;
  for (const auto& l : lines)
    if (!gather_chat_line(a, l)) break;
  return a;
}

TEST(FeishuBot, StreamIsGatheredUntilDone) {
  const ChatAnswer a = gather({"data: {\"text\":\"你\"}", ": keepalive", "data: not json", "data:",
                               "data: {\"tool_call_done\":{\"name\":\"get_quote\",\"ok\":true}}",
                               "data: {\"tool_call_done\":{\"name\":\"\"}}", "data:{\"text\":\"好\"}",
                               "data: {\"error\":\"boom\"}", "data: [DONE]", "data: {\"text\":\"after\"}"});
  EXPECT_EQ(a.text, "你好");
  EXPECT_EQ(a.tools, std::vector<std::string>{"get_quote"});
  EXPECT_EQ(a.error, "boom");
}

TEST(FeishuBot, ReplyComposition) {
  const std::string web = "\n\n---\n\n*以上内容仅供学习与研究参考, 不构成投资建议.*";
  const std::string im = "\n\n_内容由 AI 生成, 仅供参考, 请仔细甄别._";
  const struct {
    const char* name;
    ChatAnswer answer;
    std::string reply;
  } cases[] = {
      {"web disclaimer replaced", {"答案" + web, {}, ""}, "答案" + im},
      {"disclaimer only, with an error", {web, {}, "超时"}, "[出错] 超时"},
      {"nothing at all", {"  ", {}, ""}, "[AI 没有输出内容, 请稍后重试]"},
      {"partial text wins over the error", {"一半", {}, "断了"}, "一半" + im},
      {"a dash line inside the text stays", {"a\n---\nb", {}, ""}, "a\n---\nb" + im},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_reply(c.answer), c.reply) << c.name;

  const std::string reply = compose_reply({std::string(5000, 'x'), {}, ""});
  EXPECT_EQ(reply, std::string(4000, 'x') + "\n\n[内容过长已截断, 完整内容请到 Web 端查看]");
}

TEST(FeishuBot, RateWindowPerSender) {
  double now = 1000;
  clock::set_now_source([&] {
    return clock::SysTime(std::chrono::duration_cast<clock::SysTime::duration>(std::chrono::duration<double>(now)));
  });
  RateLimiter limiter;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.allow("ou_a")) << i;
  EXPECT_FALSE(limiter.allow("ou_a"));
  EXPECT_TRUE(limiter.allow("ou_b"));
  now = 1061;
  EXPECT_TRUE(limiter.allow("ou_a"));
  clock::set_now_source({});
}

}  // namespace
}  // namespace kovra::integrations
