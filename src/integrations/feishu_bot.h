// The Feishu bot: a bound Feishu user chats one-to-one with the workstation's agent. Each local
// user has at most one bot, holding the long connection (feishu_link.h) on its own thread; each
// received message is processed on the manager's bounded pool: checks (text only, private chat,
// binding, rate, the chat_read bit), the "/bind <code>" command, then a call of this server's
// own chat endpoint (at the address it listens on) with the local user's login token, and one
// reply through the open API carrying the gathered answer. Every refusal is audited.
//
// FeishuBots (the manager) is owned by the application; its mutex serialises start and stop
// decisions. Stopping a bot is immediate (its connection thread stops on request); messages
// already being processed finish on the pool.
#pragma once

#include "core/background.h"
#include "core/json.h"
#include "core/thread_annotations.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::integrations {

inline constexpr size_t kMaxMessageChars = 4000;
inline constexpr size_t kMaxReplyChars = 4000;
inline constexpr int kMessagesPerWindow = 10;
inline constexpr double kRateWindowSeconds = 60;

// --- message handling, as plain functions ---

struct InboundMessage {
  std::string open_id;
  std::string message_id;
  std::string message_type;
  std::string chat_id;
  std::string chat_type;
  std::string content;
};
// The message of an `im.message.receive_v1` event; nullopt when the event, message, sender or
// the sender's open id is missing.
std::optional<InboundMessage> parse_message_event(std::string_view payload);
// The text of a text message's content ({"text": ...}), trimmed; content that is not a JSON
// object is taken whole.
std::string message_text(std::string_view content);
// The 6 digits of "/bind 123456" (blanks around allowed, nothing else).
std::optional<std::string> bind_command_code(std::string_view text);

// What a chat stream gave: text, tool names, an error.
struct ChatAnswer {
  std::string text;
  std::vector<std::string> tools;
  std::string error;
};
// Reads one line of the event stream; false at "[DONE]".
bool gather_chat_line(ChatAnswer& answer, std::string_view line);
// The reply for Feishu: the answer without the web disclaimer plus the IM disclaimer, cut to
// 4000 characters with a note; "[出错] ..." or "[AI 没有输出内容, 请稍后重试]" when empty.
std::string compose_reply(const ChatAnswer& answer);

// Sliding window per sender: at most 10 accepted messages in 60 s (clock seam).
class RateLimiter {
 public:
  // Records now and answers true when the sender has room.
  bool allow(const std::string& open_id);

 private:
  Mutex mu_;
  std::map<std::string, std::vector<double>> times_ GUARDED_BY(mu_);
};

// --- the manager ---

class FeishuBots {
 public:
  // `local_base`: this server's own address, "http://127.0.0.1:<port>".
  explicit FeishuBots(std::string local_base);
  ~FeishuBots();
  FeishuBots(const FeishuBots&) = delete;
  FeishuBots& operator=(const FeishuBots&) = delete;

  Json start(const std::string& user_id);  // {ok true, status} or {ok false, error}
  Json stop(const std::string& user_id);   // {ok true}
  bool is_running(const std::string& user_id);
  std::optional<Json> status(const std::string& user_id);  // nullopt without a bot object
  // The token file's user: start the bot when it is enabled and configured.
  void autostart_all();

  struct Bot;
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Bot>> bots_ GUARDED_BY(mu_);
};

// The manager the routes use: installed by the application at start-up (nullptr before).
FeishuBots* installed_bots();
void install_bots(FeishuBots* bots);

}  // namespace kovra::integrations
