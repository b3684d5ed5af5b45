/*
 * Runs one Feishu bot per local user: it parses incoming message events, checks them, forwards the
 * text to this server's own chat-stream endpoint and replies through the open API.
 * FeishuBots::start builds a Bot with an OpenApi, which caches the tenant token under its own
 * mutex, and a BackgroundThread that runs the long connection. That thread hands each event
 * payload to the shared TaskPool, where process_message applies its checks in order and then calls
 * forward. Shared (local address, rate limiter, closing flag, pool) is held by shared_ptr from
 * every thread and queued task, so it outlives any single bot. The destructor stops all bot
 * threads before it sets closing and destroys the pool.
 */
#include "integrations/feishu_bot.h"

#include "core/clock.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/text.h"
#include "http/client.h"
#include "integrations/audit.h"
#include "integrations/config.h"
#include "integrations/feishu_link.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace kovra::integrations {

using text::trim;
using text::is_valid_utf8;
using text::truncate;
using text::length;
using text::to_code_points;
using text::from_code_points;

namespace {

using namespace std::chrono_literals;

// Used as both the connect and the read timeout of the chat stream; call_chat sets no total
// timeout.
constexpr auto kChatTimeout = 240s;       // connecting, and each wait for data
constexpr auto kPairingTimeout = 5s;
constexpr auto kOpenApiTimeout = 10s;
// When all 4 workers are busy and 64 tasks are queued, try_submit fails and the message is dropped
// with a warning.
constexpr size_t kPoolWorkers = 4;
constexpr size_t kPoolQueue = 64;
// A cached tenant token is treated as expired this many seconds early: with expire 7200 it is
// reused for 7020 s.
constexpr int64_t kTokenMarginSeconds = 180;

// Appended by compose_reply below every non-empty reply.
constexpr std::string_view kImDisclaimer = "_内容由 AI 生成, 仅供参考, 请仔细甄别._";
// The opening of the web disclaimer that strip_web_disclaimer searches for from the end.
constexpr std::string_view kWebDisclaimerStart = "*以上内容仅供学习与研究参考";

auto logger() { return log::get("feishu"); }

// Returns "" for a non-object, a missing key or a non-string value, so callers need only test for
// emptiness.
std::string text_field(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return "";
  return obj[key].get<std::string>();
}

// A missing or non-object field yields a reference to a function-static null Json, which stays
// valid for the whole program; callers test is_null.
const Json& object_field(const Json& obj, const char* key) {
  static const Json empty;
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_object()) return empty;
  return obj[key];
}

// Removes the closing disclaimer the chat stream appends to every answer: line feeds, a line of
// "-", line feeds, then "*以上内容仅供学习与研究参考...*" at the very end.
std::string strip_web_disclaimer(std::string answer) {
  // The disclaimer must close the answer, so an answer not ending in '*' is returned unchanged at
  // once.
  if (!answer.ends_with('*')) return answer;
  const size_t start = answer.rfind(kWebDisclaimerStart);
  // The first '*' after the opening one must be the final character; if text follows the closing
  // '*', nothing is stripped.
  if (start == std::string::npos || answer.find('*', start + 1) != answer.size() - 1) return answer;
  size_t i = start;
  size_t feeds = 0;
  while (i > 0 && answer[i - 1] == '\n') --i, ++feeds;
  // At least one line feed must separate the disclaimer from the dash line.
  if (feeds == 0) return answer;
  size_t dashes = 0;
  while (i > 0 && answer[i - 1] == '-') --i, ++dashes;
  // The dash run must be non-empty and start at the beginning or right after a line feed. For
  // "answer\n\n---\n\n*以上内容仅供学习与研究参考*", the walk passes 2 feeds and 3 dashes, then the feeds
  // before the dashes, and erase leaves "answer".
  if (dashes == 0 || (i > 0 && answer[i - 1] != '\n')) return answer;
  while (i > 0 && answer[i - 1] == '\n') --i;
  answer.erase(i);
  return answer;
}

// Strips only trailing whitespace, for what stripping the disclaimer leaves behind.
std::string rtrim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

}  // namespace

// --- plain functions ---

std::optional<InboundMessage> parse_message_event(std::string_view payload) {
  // Parsing without exceptions: malformed JSON gives a discarded value instead of throwing.
  const Json j = Json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const Json& event = object_field(j, "event");
  const Json& message = object_field(event, "message");
  const Json& sender = object_field(event, "sender");
  // object_field gives null for a missing or non-object field, so this rejects events that lack
  // any of the three parts.
  if (event.is_null() || message.is_null() || sender.is_null()) return std::nullopt;
  InboundMessage m;
  m.open_id = text_field(object_field(sender, "sender_id"), "open_id");
  // The open id is required because the binding, the rate limit and the chat session are all keyed
  // on it.
  if (m.open_id.empty()) return std::nullopt;
  m.message_id = text_field(message, "message_id");
  m.message_type = text_field(message, "message_type");
  m.chat_id = text_field(message, "chat_id");
  m.chat_type = text_field(message, "chat_type");
  m.content = text_field(message, "content");
  return m;
}

std::string message_text(std::string_view content) {
  const Json j = Json::parse(content, nullptr, false);
  // A JSON object gives its "text" field (empty when absent); anything else, including a JSON
  // array or string, is taken as raw text.
  if (!j.is_discarded() && j.is_object()) return trim(text_field(j, "text"));
  return trim(content);
}

std::optional<std::string> bind_command_code(std::string_view text) {
  const std::string t = trim(text);
  // The input is trimmed first, so leading and trailing blanks are allowed.
  if (!t.starts_with("/bind")) return std::nullopt;
  std::string_view rest = std::string_view(t).substr(5);
  size_t blanks = 0;
  while (blanks < rest.size() && (rest[blanks] == ' ' || rest[blanks] == '\t')) ++blanks;
  // At least one space or tab must follow "/bind": "/bind123456" and "/binding 1" are both
  // rejected.
  if (blanks == 0) return std::nullopt;
  rest.remove_prefix(blanks);
  // Exactly 6 ASCII digits are accepted: "/bind 12345", "/bind 1234567" and "/bind 12a456" all
  // give nullopt.
  if (rest.size() != 6 || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::string(rest);
}

bool gather_chat_line(ChatAnswer& answer, std::string_view line) {
  // Blank lines, non-data lines and invalid UTF-8 are skipped; returning true keeps the stream
  // going.
  if (line.empty() || !is_valid_utf8(line) || !line.starts_with("data:")) return true;
  const std::string data = trim(line.substr(5));
  // Only "[DONE]" ends reading; an error frame does not.
  if (data == "[DONE]") return false;
  if (data.empty()) return true;
  const Json frame = Json::parse(data, nullptr, false);
  if (frame.is_discarded() || !frame.is_object()) return true;
  // The branches are exclusive, so a frame carrying both text and error counts only as text; a
  // later error frame overwrites an earlier one.
  if (frame.contains("text") && frame["text"].is_string()) {
    answer.text += frame["text"].get<std::string>();
  } else if (frame.contains("tool_call_done")) {
    const std::string name = text_field(frame["tool_call_done"], "name");
    if (!name.empty()) answer.tools.push_back(name);
  } else if (frame.contains("error")) {
    const Json& e = frame["error"];
    // A structured error is kept as its JSON dump.
    answer.error = e.is_string() ? e.get<std::string>() : e.dump();
  }
  return true;
}

std::string compose_reply(const ChatAnswer& answer) {
  // Trimming first makes an answer that ends in "*\n" still match the disclaimer, and rtrim then
  // removes the blanks left before it.
  const std::string body = rtrim(strip_web_disclaimer(trim(answer.text)));
  // The error is shown only when there is no text; a partial answer with an error is sent as a
  // normal reply, and forward records the error in the audit note.
  if (body.empty() && !answer.error.empty()) return "[出错] " + answer.error;
  if (body.empty()) return "[AI 没有输出内容, 请稍后重试]";
  std::string reply = body + "\n\n" + std::string(kImDisclaimer);
  // The note is added after cutting, so the result is longer than kMaxReplyChars, and the cut can
  // remove the IM disclaimer.
  if (length(reply) > kMaxReplyChars)
    reply = truncate(reply, kMaxReplyChars) + "\n\n[内容过长已截断, 完整内容请到 Web 端查看]";
  return reply;
}

bool RateLimiter::allow(const std::string& open_id) {
  MutexLock lock(mu_);
  const double now = clock::unix_seconds(clock::now());
  auto& times = times_[open_id];
  // Entries older than the window are dropped before counting, and only allowed messages are
  // recorded. With 10 allowed at t=0..9, a message at t=30 is refused; at t=60.5 the t=0 entry is
  // gone, so one more is allowed.
  std::erase_if(times, [&](double t) { return t < now - kRateWindowSeconds; });
  if (times.size() >= static_cast<size_t>(kMessagesPerWindow)) return false;
  times.push_back(now);
  return true;
}

// --- the open API: tenant token and reply ---

namespace {

// Pairs the transport result with the parsed reply body.
struct OpenApiAnswer {
  http::ClientResponse response;
  Json body;  // the answer's JSON, or null when there is none
};

// A POST of JSON to the open platform within its time limit.
OpenApiAnswer post_open_api(const std::string& url, http::HeaderList headers, std::string body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  req.body = std::move(body);
  req.send_body = true;
  req.connect_timeout = kOpenApiTimeout;
  req.read_timeout = kOpenApiTimeout;
  req.total_timeout = kOpenApiTimeout;
  OpenApiAnswer out{http::fetch(req), Json()};
  // The body is parsed only when the transport succeeded; an unparsable body becomes a discarded
  // value, which fails the callers' is_object checks like a missing one.
  if (out.response.ok()) out.body = Json::parse(out.response.body, nullptr, false);
  return out;
}

// Holds one app's credentials and caches its tenant token; the Bot holds it through a shared_ptr.
class OpenApi {
 public:
  OpenApi(std::string base, std::string app_id, std::string app_secret)
      : base_(std::move(base)), app_id_(std::move(app_id)), app_secret_(std::move(app_secret)) {}

  // Sends a text reply; logs Feishu's code and message on failure (no retry).
  void reply(const std::string& message_id, const std::string& text, const std::string& log_tag) {
    if (message_id.empty() || text.empty()) return;
    // The message content is itself a JSON string nested in the request body; the replace handler
    // substitutes invalid UTF-8 instead of throwing.
    const std::string content = Json{{"text", text}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    const Json body = {{"content", content}, {"msg_type", "text"}, {"reply_in_thread", false}};
    // At most two attempts; the second forces a fresh token.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::string token = tenant_token(attempt > 0);
      if (token.empty()) {
        logger()->warn("{} 回复失败: 取不到 tenant_access_token", log_tag);
        return;
      }
      const auto [res, answer] =
          post_open_api(base_ + "/open-apis/im/v1/messages/" + http::url_encode(message_id) + "/reply",
                        {{"Authorization", "Bearer " + token}},
                        body.dump(-1, ' ', false, Json::error_handler_t::replace));
      // A missing body or missing code gives -1, which never counts as success.
      const int64_t code = answer.is_object() ? answer.value("code", int64_t{-1}) : -1;
      if (res.ok() && res.status == 200 && code == 0) return;
      // an expired or revoked token: fetch a fresh one and try once more
      if (attempt == 0 && (code == 99991663 || code == 99991671 || code == 99991664)) continue;
      logger()->warn("{} 回复失败: code={} msg={} (HTTP {} {})", log_tag, code,
                     answer.is_object() ? text_field(answer, "msg") : "", res.status, res.error_message);
      return;
    }
  }

 private:
  // mu_ is held across the token request, so concurrent replies wait for a single fetch instead of
  // each fetching.
  std::string tenant_token(bool refresh) {
    MutexLock lock(mu_);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count();
    // The cache is used unless a refresh is forced, the token is empty or token_until_ has passed.
    if (!refresh && !token_.empty() && now < token_until_) return token_;
    const auto [res, answer] = post_open_api(base_ + "/open-apis/auth/v3/tenant_access_token/internal", {},
                                             Json{{"app_id", app_id_}, {"app_secret", app_secret_}}.dump());
    if (!res.ok() || res.status != 200 || !answer.is_object() || answer.value("code", int64_t{-1}) != 0 ||
        text_field(answer, "tenant_access_token").empty()) {
      logger()->warn("[feishu] tenant_access_token 获取失败: HTTP {} code={} {}", res.status,
                     answer.is_object() ? answer.value("code", int64_t{-1}) : -1, res.error_message);
      // Clearing the token makes the next call fetch again.
      token_.clear();
      return "";
    }
    token_ = text_field(answer, "tenant_access_token");
    // Without "expire", 7200 s is assumed; if expire is 180 s or less, token_until_ equals now and
    // the next call fetches again.
    const int64_t expire = answer.value("expire", int64_t{7200});
    token_until_ = now + std::max<int64_t>(expire - kTokenMarginSeconds, 0);
    return token_;
  }

  const std::string base_, app_id_, app_secret_;
  Mutex mu_;
  std::string token_ GUARDED_BY(mu_);
  int64_t token_until_ GUARDED_BY(mu_) = 0;
};

}  // namespace

// --- bots and their manager ---

struct FeishuBots::Shared {
  // The chat endpoint and pairing endpoint are built from this address.
  std::string local_base;
  // One limiter for all bots, keyed by sender open id.
  RateLimiter rate;
  std::atomic<bool> closing{false};  // the application is going: abort chat calls
  std::unique_ptr<TaskPool> pool;
};

// One user's bot: identity, open-API client, running flag and the connection thread.
struct FeishuBots::Bot {
  std::string user_id;
  std::string app_id;
  std::shared_ptr<OpenApi> api;
  // Cleared by stop and by the connection thread when it exits; process_message drops messages
  // while it is false.
  std::atomic<bool> running{false};
  std::atomic<double> started_at{0};
  BackgroundThread thread;  // the long connection

  std::string tag() const { return "[feishu] user=" + user_id; }
  Json status() const {
    // Only the last 6 characters of app_id are exposed: "abcdefghij" gives "efghij", and a shorter
    // id is shown whole.
    const std::string tail = app_id.size() > 6 ? app_id.substr(app_id.size() - 6) : app_id;
    return Json{{"running", running.load() && thread.running()}, {"started_at", started_at.load()},
                {"app_id_tail", tail}};
  }
};

namespace {

using Bot = FeishuBots::Bot;
using Shared = FeishuBots::Shared;

// The manager that install_bots registered; the destructor clears it only if it still points at
// that manager.
std::atomic<FeishuBots*> installed{nullptr};

// Writes one audit entry under the bot's user for message m.
void audit(const Bot& bot, const InboundMessage& m, std::string display, std::string text, std::string outcome,
           std::string note, std::vector<std::string> tools = {}) {
  audit_log(bot.user_id, AuditEntry{.open_id = m.open_id, .display = std::move(display), .text = std::move(text),
                                    .outcome = std::move(outcome), .tools = std::move(tools),
                                    .note = std::move(note)});
}

// Asks the local server to check a pairing code and returns the text to send back. Precedence:
// transport error, non-JSON body, the server's "msg", then the "ok" flag.
std::string pairing_reply(const Shared& shared, const Bot& bot, const InboundMessage& m, const std::string& code) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = shared.local_base + "/api/integrations/_internal/feishu/verify-pairing";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = Json{{"user_id", bot.user_id}, {"code", code}, {"open_id", m.open_id}, {"display_name", ""}}.dump();
  req.send_body = true;
  req.connect_timeout = kPairingTimeout;
  req.read_timeout = kPairingTimeout;
  req.total_timeout = kPairingTimeout;
  const http::ClientResponse res = http::fetch(req);
  // The HTTP status is not checked: any JSON body, even with an error status, is read for msg and
  // ok.
  if (!res.ok()) return fmt::format("配对校验失败: {}", res.error_message);
  const Json answer = Json::parse(res.body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object())
    return fmt::format("配对校验失败: HTTP {} 响应不是 JSON", res.status);
  const std::string msg = text_field(answer, "msg");
  if (!msg.empty()) return msg;
  return json_truthy(answer.value("ok", Json(false))) ? "绑定成功" : "绑定失败";
}

// The local user's login token, when it belongs to this bot's user: a token of whoever else
// logged in on the web must not carry this sender into another user's data.
std::string token_for(const Bot& bot) {
  const std::string token = identity::extract_request_token();
  if (token.empty()) return "";
  const auto user = identity::get_request_user_id();
  // The request token is returned only when its user is this bot's user; otherwise the result is
  // "".
  return user && *user == bot.user_id ? token : "";
}

// Streams the chat endpoint's event stream into a ChatAnswer; the header callback sets status
// before any data reaches the body callback.
ChatAnswer call_chat(const Shared& shared, const std::string& token, const InboundMessage& m, const std::string& text) {
  ChatAnswer answer;
  http::ClientRequest req;
  req.method = "POST";
  req.url = shared.local_base + "/api/agent/chat-stream";
  req.headers = {{"Content-Type", "application/json"}, {"X-Kovra-Channel", "feishu"},
                 {"Authorization", "Bearer " + token}, {"X-Kovra-IM-User", m.open_id}};
  req.body = Json{{"message", text}, {"display_message", text}, {"session_id", "feishu:" + m.open_id},
                  {"is_first_message", false}, {"autosave", false}}
                 .dump(-1, ' ', false, Json::error_handler_t::replace);
  req.send_body = true;
  req.connect_timeout = kChatTimeout;
  req.read_timeout = kChatTimeout;
  int status = 0;
  std::string pending, error_body;
  bool done = false;
  const http::ClientResponse res = http::fetch_stream(
      req,
      [&](std::string_view data) {
        // Returning false aborts the fetch, so shutdown ends streams in progress at their next
        // chunk.
        if (shared.closing) return false;
        if (status != 200) {
          // Up to about 1000 bytes of an error body are kept (one chunk may overshoot) for the
          // error message.
          if (error_body.size() < 1000) error_body.append(data);
          return true;
        }
        pending.append(data);
        size_t nl;
        // A partial line stays in pending until its newline arrives in a later chunk; splitting
        // stops once "[DONE]" is seen.
        while (!done && (nl = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          // Tolerates CRLF line endings.
          if (!line.empty() && line.back() == '\r') line.pop_back();
          done = !gather_chat_line(answer, line);
        }
        // Returning false after "[DONE]" ends the fetch without waiting for the server to close.
        return !done;
      },
      [&](int s, const http::HeaderList&) {
        status = s;
        return true;
      });
  // The transport error wins over an HTTP status error; only a clean 200 stream processes its last
  // unterminated line.
  if (!res.ok()) {
    answer.error = fmt::format("chat-stream 调用失败: {}", res.error_message);
  } else if (status != 200) {
    answer.error = fmt::format("chat-stream HTTP {} {}", status, truncate(error_body, 200));
  } else if (!done && !pending.empty()) {
    gather_chat_line(answer, pending);
  }
  return answer;
}

void forward(const Shared& shared, Bot& bot, const InboundMessage& m, const std::string& text,
             const std::string& display) {
  // Without a matching login token the message is refused, because the chat call needs the user's
  // authorization.
  const std::string token = token_for(bot);
  if (token.empty()) {
    bot.api->reply(m.message_id, "本地 KovraTrade 未登录, 请先在 Web 端登录后重试.", bot.tag());
    audit(bot, m, display, text, "rejected_not_bound", "no auth_token, web not logged in");
    return;
  }
  // This refusal is not audited.
  if (length(text) > kMaxMessageChars) {
    bot.api->reply(m.message_id, "消息过长 (>4000 字符), 请精简后再发.", bot.tag());
    return;
  }
  // An interim reply goes out before the potentially long chat call, so the message receives two
  // replies.
  bot.api->reply(m.message_id, "收到, 正在分析中, 60s 左右回复...", bot.tag());
  const ChatAnswer answer = call_chat(shared, token, m, text);
  bot.api->reply(m.message_id, compose_reply(answer), bot.tag());
  // Audited as accepted even when the stream reported an error; the note carries up to 200
  // characters of it.
  audit(bot, m, display, text, "accepted",
        answer.error.empty() ? "" : "partial_error: " + truncate(answer.error, 200), answer.tools);
}

// The order of the checks matters: /bind is handled before the binding check so unbound senders
// can pair, and the rate limit counts only bound senders.
void process_message(Shared& shared, Bot& bot, const std::string& payload) {
  // Messages already queued when the bot stops are dropped here.
  if (!bot.running) return;
  const auto parsed = parse_message_event(payload);
  if (!parsed) return;
  const InboundMessage& m = *parsed;
  if (m.message_type != "text") {
    bot.api->reply(m.message_id, "当前飞书机器人只支持文本消息, 图片/语音/文件请用 Web 端处理.", bot.tag());
    audit(bot, m, "", fmt::format("[non-text:{}]", m.message_type), "rejected_not_bound",
          "non-text message type ignored");
    return;
  }
  // An empty chat_type is treated as a private chat.
  if (!m.chat_type.empty() && m.chat_type != "p2p") {
    audit(bot, m, "", "[group msg]", "rejected_not_bound", fmt::format("chat_type={} (only p2p allowed)", m.chat_type));
    return;
  }
  const std::string text = message_text(m.content);
  // Empty text is dropped without a reply or an audit entry.
  if (text.empty()) return;
  if (auto code = bind_command_code(text)) {
    bot.api->reply(m.message_id, pairing_reply(shared, bot, m, *code), bot.tag());
    return;
  }
  if (!is_bound(bot.user_id, m.open_id)) {
    bot.api->reply(m.message_id,
                   "当前 open_id 未与 KovraTrade 绑定. 请到 Web 端「外部通知」生成配对码后, 发送 /bind <6 位码> 完成绑定.",
                   bot.tag());
    audit(bot, m, "", text, "rejected_not_bound", "not in allowlist");
    return;
  }
  if (!shared.rate.allow(m.open_id)) {
    bot.api->reply(m.message_id, fmt::format("消息发送频率过快, 请稍后再试 (每分钟最多 {} 条).", kMessagesPerWindow),
                   bot.tag());
    audit(bot, m, "", text, "rejected_rate_limit", "");
    return;
  }
  if (!get_capability(bot.user_id, "chat_read")) {
    bot.api->reply(m.message_id, "你已在 Web 端关闭了飞书对话权限 (chat_read), 如需使用请到 Web 端「外部通知」重新开启.",
                   bot.tag());
    audit(bot, m, "", text, "rejected_no_capability", "capability chat_read is off");
    return;
  }
  std::string display = bound_display_name(bot.user_id, m.open_id);
  if (display.empty()) {
    // Without a stored name, the last 6 code points of the open id are used; counting code points
    // avoids splitting a UTF-8 character.
    const auto points = to_code_points(m.open_id);
    display = points.size() > 6 ? from_code_points({points.end() - 6, points.end()}) : m.open_id;
  }
  forward(shared, bot, m, text, display);
}

}  // namespace

// The pool is created here and shared by every bot of this manager.
FeishuBots::FeishuBots(std::string local_base) : shared_(std::make_shared<Shared>()) {
  shared_->local_base = std::move(local_base);
  shared_->pool = std::make_unique<TaskPool>("feishu-msg", kPoolWorkers, kPoolQueue);
}

FeishuBots::~FeishuBots() {
  FeishuBots* self = this;
  // compare_exchange leaves a different installed manager untouched.
  installed.compare_exchange_strong(self, nullptr);
  std::map<std::string, std::shared_ptr<Bot>> bots;
  {
    MutexLock lock(mu_);
    // The bots are taken out under the lock, and their threads are joined below without holding
    // it.
    bots.swap(bots_);
  }
  for (auto& [user, bot] : bots) {
    bot->running = false;
    bot->thread = BackgroundThread();  // stop and join
  }
  // closing is set only after all connection threads are joined, so no new payloads reach the
  // pool; it makes chat streams still running on the pool abort.
  shared_->closing = true;
  shared_->pool.reset();  // running messages end at their next read
}

// mu_ is held for the whole start, including the credential read and the thread launch, so two
// starts for the same user cannot both create bots.
Json FeishuBots::start(const std::string& user_id) {
  MutexLock lock(mu_);
  // A live bot is reported without a restart; a bot whose thread has ended falls through and is
  // replaced.
  if (auto it = bots_.find(user_id); it != bots_.end() && it->second->running && it->second->thread.running())
    return Json{{"ok", true}, {"status", it->second->status()}};
  // An error result means the secret could not be decrypted; a present but empty optional means
  // credentials are not configured.
  auto creds = get_feishu_credentials(user_id);
  if (!creds) return Json{{"ok", false}, {"error", fmt::format("解密 app_secret 失败: {}", creds.error().message)}};
  if (!*creds) return Json{{"ok", false}, {"error", "尚未配置飞书 App ID / App Secret"}};
  auto bot = std::make_shared<Bot>();
  try {
    bot->user_id = user_id;
    bot->app_id = (*creds)->first;
    const std::string base = feishu_base_url();
    bot->api = std::make_shared<OpenApi>(base, bot->app_id, (*creds)->second);
    feishu::LinkOptions options{.base_url = base, .app_id = bot->app_id, .app_secret = (*creds)->second,
                                .min_retry = feishu_retry_floor(), .log_tag = bot->tag()};
    bot->running = true;
    bot->started_at = clock::unix_seconds(clock::now());
    // The thread holds the bot only weakly, so a bot removed by stop can be freed; each queued
    // task holds a strong reference, so its message finishes.
    std::weak_ptr<Bot> weak = bot;
    std::shared_ptr<Shared> shared = shared_;
    bot->thread = BackgroundThread("feishu-bot-" + user_id, [weak, shared, options](std::stop_token token) {
      feishu::LinkEvents events;
      events.on_event = [weak, shared](std::string payload) {
        auto bot = weak.lock();
        if (!bot) return;
        // the handler must return at once: the platform wants its acknowledgement within 3 s
        const bool queued = shared->pool->try_submit([bot, shared, payload = std::move(payload)] {
          try {
            // Exceptions are caught here so one bad message is logged and does not escape the pool
            // task.
            process_message(*shared, *bot, payload);
          } catch (const std::exception& e) {
            logger()->error("{} 消息处理异常: {}", bot->tag(), e.what());
          }
        });
        if (!queued) logger()->warn("{} 消息队列已满, 丢弃一条消息", bot->tag());
      };
      feishu::run_long_connection(token, options, events);
      // When the connection loop returns, running is cleared if the bot still exists, so
      // is_running turns false.
      if (auto bot = weak.lock()) {
        bot->running = false;
        logger()->info("{} 线程已退出", bot->tag());
      }
    });
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", fmt::format("启动 bot 失败: {}", e.what())}};
  }
  bots_[user_id] = bot;  // a dead bot's thread has ended: replacing it joins at once
  // Failing to persist enabled is only logged; the bot still runs and start reports success.
  if (auto saved = set_enabled(user_id, true); !saved)
    logger()->warn("{} 保存 enabled=true 失败: {}", bot->tag(), saved.error().describe());
  logger()->info("{} bot 已启动 (app_id 尾号 {})", bot->tag(), bot->status()["app_id_tail"].get<std::string>());
  return Json{{"ok", true}, {"status", bot->status()}};
}

Json FeishuBots::stop(const std::string& user_id) {
  std::shared_ptr<Bot> bot;
  {
    MutexLock lock(mu_);
    if (auto it = bots_.find(user_id); it != bots_.end()) {
      bot = it->second;
      // The bot is removed under the lock, and its thread is joined outside it.
      bots_.erase(it);
    }
  }
  if (bot) {
    bot->running = false;
    bot->thread = BackgroundThread();  // stop request, then join: the loop stops at once
    logger()->info("{} bot 已停止", bot->tag());
  }
  // enabled=false is saved even when no bot was running, so autostart will skip this user.
  if (auto saved = set_enabled(user_id, false); !saved)
    logger()->warn("[feishu] user={} 保存 enabled=false 失败: {}", user_id, saved.error().describe());
  return Json{{"ok", true}};
}

bool FeishuBots::is_running(const std::string& user_id) {
  MutexLock lock(mu_);
  auto it = bots_.find(user_id);
  // Both the flag and the thread must be live; a bot whose connection ended counts as stopped.
  return it != bots_.end() && it->second->running && it->second->thread.running();
}

std::optional<Json> FeishuBots::status(const std::string& user_id) {
  MutexLock lock(mu_);
  auto it = bots_.find(user_id);
  if (it == bots_.end()) return std::nullopt;
  return it->second->status();
}

void FeishuBots::autostart_all() {
  // Only the user of the current login token is considered, and nothing happens without a token.
  const std::string token = identity::extract_request_token();
  if (token.empty()) return;
  const auto user = identity::get_request_user_id();
  // The user id must be non-empty and pass identity::is_plain_segment.
  if (!user || user->empty() || !identity::is_plain_segment(*user)) return;
  const Json config = load_feishu_config(*user);
  // A missing or damaged config loads as defaults, which do not start the bot.
  if (!json_truthy(config.value("enabled", Json(false))) || !has_feishu_credentials(*user)) return;
  const Json result = start(*user);
  if (!json_truthy(result.value("ok", Json(false))))
    logger()->warn("[feishu] user={} autostart 失败: {}", *user, result.value("error", std::string()));
}

FeishuBots* installed_bots() { return installed.load(); }
void install_bots(FeishuBots* bots) { installed.store(bots); }

}  // namespace kovra::integrations
