/*
 * Writes an AI title for a session. generate_title_async turns the UI snapshot into a hint, pins
 * the storage mode on the caller's thread and queues generate_title on the module's title pool;
 * when the pool refuses the task, the refusal is logged and the placeholder stays. generate_title
 * posts title_messages to the gateway's /chat/completions, cleans the answer with clean_title,
 * carries over a stock prefix from the old title with keep_stock_prefix, stores it through
 * rename_session and then calls back. Each stage catches its failures, logs them and returns
 * nullopt instead of throwing.
 */
#include "agent/title_gen.h"

#include "agent/agent_builder.h"
#include "agent/session_store.h"
#include "core/background.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "http/client.h"

#include <cstdlib>
#include <pthread.h>

namespace kovra::agent {

namespace {

auto logger() { return log::get("title_gen"); }

// The title writers: a few titles at a time is plenty (one per new session, each a short model
// call). Owned by this module for the life of the process; its destructor joins the workers.
TaskPool& title_pool() {
  // A function-local static, created on the first queued title and shared by every caller; its
  // initialisation is thread-safe.
  static TaskPool pool("title-gen", 2, 64);
  return pool;
}

// Sent as the system message by title_messages. The 10-character limit it asks for is also
// enforced by clean_title through kTitleMaxChars, in case the model overshoots.
const char* kSystemPrompt =
    "你是会话标题生成器. 根据用户的提问 (以及用户正在查看的对象, 如果给出), 生成不超过 10 个汉字的会话标题.\n"
    "规则:\n"
    "1. 直奔主题, 例: 腾讯止损方案 / RSI背离判断 / 体检苹果\n"
    "2. 结尾不要标点, 不要书名号, 不要引号, 不要句号\n"
    "3. 不要 \"关于xx的对话\" \"xx讨论\" 这类空框架 (除非主题本身就是讨论或复盘)\n"
    "4. 用中文, 但股票代码和英文术语 (RSI, MACD, ETF) 保持原样\n"
    "5. 只输出标题本身, 不要解释, 不要引号, 不要 Markdown, 不要换行\n"
    "6. 提问指向正在查看的对象时, 标题要点出它, 例: 腾讯控股交易方案\n"
    "7. 消息以角色指令开头时不要复述指令; 消息里有【名称 代码】形式的股票时, 标题是任务类型加股票名, 例: 体检腾讯控股";

// Matches a bracketed code at the very start plus the spaces after it, so "[00700.HK] 腾讯" matches
// "[00700.HK] ". The code is 1 to 12 letters or digits with at most one dotted suffix, so "[hello
// world]" does not match.
const Regex& stock_prefix_re() {
  static const Regex re(R"(^\[[A-Za-z0-9]{1,12}(?:\.[A-Za-z0-9]+)?\]\s*)");
  return re;
}

// Removes every leading and then every trailing repeat of ch: with ch "“", "““标题”" becomes "标题”".
// The empty check matters because starts_with("") is always true and would loop forever.
std::string strip_run(std::string s, std::string_view ch) {
  while (!ch.empty() && s.starts_with(ch)) s.erase(0, ch.size());
  while (!ch.empty() && s.ends_with(ch)) s.erase(s.size() - ch.size());
  return s;
}

}  // namespace

// A selected object wins over the page, using name and key together or whichever one is set. With
// both empty it falls through to the page table, so {"feature":"holdings"} gives "用户当前在: 持仓" and
// an unknown page gives "".
std::string title_context_hint(const Json& view) {
  if (!view.is_object()) return {};
  if (view.contains("selected") && view["selected"].is_object()) {
    std::string name = text::trim(json_string(view["selected"], "name"));
    std::string key = text::trim(json_string(view["selected"], "key"));
    if (!name.empty() && !key.empty()) return "用户当前在看: " + name + " (" + key + ")";
    if (!name.empty()) return "用户当前在看: " + name;
    if (!key.empty()) return "用户当前在看: " + key;
  }
  static const std::map<std::string, std::string> labels = {
      {"trade-plans", "交易计划"}, {"holdings", "持仓"}, {"strategies", "策略库"}, {"sim-tasks", "模拟交易"},
      {"sectors", "板块"},         {"concepts", "概念"}, {"watchlist", "自选股"}};
  auto it = labels.find(json_string(view, "feature"));
  if (it != labels.end()) return "用户当前在: " + it->second;
  return {};
}

// The question is trimmed and cut to kTitleUserMessageChars, so a long paste does not inflate the
// request. The hint, when there is one, goes first in brackets.
Json title_messages(std::string_view user_msg, std::string_view hint) {
  std::string cut = text::truncate(text::trim(user_msg), kTitleUserMessageChars);
  std::string user;
  if (!hint.empty()) user += "[" + std::string(hint) + "]\n";
  user += "[用户问题]\n" + cut + "\n\n请输出标题 (不超过 10 个汉字, 只一行, 无标点结尾):";
  return Json::array({{{"role", "system"}, {"content", kSystemPrompt}}, {{"role", "user"}, {"content", user}}});
}

std::string clean_title(std::string_view answer) {
  std::string t = text::trim(answer);
  // Only the first line is kept. When there is no newline, find returns npos and substr takes the
  // whole string.
  t = text::trim(t.substr(0, t.find('\n')));
  // Quotes, marks and closing punctuation can nest in any order (《标题》。): strip until stable.
  static const std::vector<std::string> closing = {"。", ".", "!", "?", "！", "？", ",", "，", ";", "；", ":", "："};
  // Trace of "《标题》。": the first pass strips "《" and then the closing "。", leaving "标题》"; the
  // second pass strips "》"; the third pass changes nothing and ends the loop.
  for (std::string before; before != t;) {
    before = t;
    for (const char* ch : {"\"", "'", "“", "”", "‘", "’", "《", "》", "「", "」", "【", "】"}) t = strip_run(t, ch);
    t = text::trim(t);
    for (bool again = true; again && !t.empty();) {
      again = false;
      for (const auto& p : closing) {
        if (t.ends_with(p)) {
          t.erase(t.size() - p.size());
          t = text::trim(t);
          again = true;
          break;
        }
      }
    }
  }
  // Truncation comes last, so the limit counts the cleaned text. The result may be "", which
  // generate_title treats as a failure.
  return text::truncate(t, kTitleMaxChars);
}

// Keeps the old prefix and drops any prefix the model wrote, so the result carries exactly one.
// For old "[00700.HK] 新会话" and new "[AAPL.US]苹果" the result is "[00700.HK] 苹果". A new title that
// is only a prefix yields the old prefix alone.
std::string keep_stock_prefix(std::string_view old_title, std::string_view new_title) {
  auto m = stock_prefix_re().search(old_title);
  if (!m) return std::string(new_title);
  std::string prefix = text::trim(m->str());
  std::string rest = text::trim(stock_prefix_re().replace(new_title, ""));
  return rest.empty() ? prefix : prefix + " " + rest;
}

std::optional<std::string> generate_title(const std::string& user_id, const std::string& session_key,
                                          const std::string& user_msg, const std::string& gateway_url,
                                          const std::string& user_jwt, const std::string& hint,
                                          const std::string& mode, const TitleCallback& on_title_ready) {
  std::string title;
  try {
    std::string gateway = gateway_url;
    while (!gateway.empty() && gateway.back() == '/') gateway.pop_back();
    // These throws land in the catch below, so a missing gateway or token is logged and no request
    // is made.
    if (gateway.empty()) throw std::runtime_error("gateway_url empty");
    if (user_jwt.empty()) throw std::runtime_error("user_jwt empty");
    http::ClientRequest req;
    req.method = "POST";
    req.url = gateway + "/chat/completions";
    req.headers = {{"Content-Type", "application/json"},
                   {"Authorization", "Bearer " + user_jwt},
                   {"X-Kovra-Task", "title_gen"},
                   {"X-Kovra-Thinking", "disabled"}};
    // A one-line title needs few tokens and little randomness. With stream false, the whole answer
    // arrives as one JSON body.
    Json request = {{"messages", title_messages(user_msg, hint)},
                    {"max_tokens", 60},
                    {"temperature", 0.3},
                    {"stream", false},
                    {"session_id", "title_gen"}};
    // the cloud gateway routes the task by its header; a self-hosted server needs a model name
    if (std::getenv("KOVRA_LLM_MODEL")) request["model"] = llm_model_name();
    req.body = dump_json(request);
    // All three limits are 15 s, which bounds how long one stalled gateway can hold a title
    // worker.
    req.connect_timeout = std::chrono::seconds(15);
    req.read_timeout = std::chrono::seconds(15);
    req.total_timeout = std::chrono::seconds(15);
    auto res = http::fetch(req);
    if (!res.ok()) throw std::runtime_error(res.error_message);
    if (res.status != 200)
      throw std::runtime_error("gateway HTTP " + std::to_string(res.status) + ": " + text::truncate(res.body, 200));
    auto body = parse_json(res.body);
    const Json* content = nullptr;
    // Every level is checked before it is indexed, so an error body or a malformed body ends in
    // the shape error below and not in a JSON exception.
    if (body && body->is_object() && body->contains("choices") && (*body)["choices"].is_array() &&
        !(*body)["choices"].empty() && (*body)["choices"][0].is_object() &&
        (*body)["choices"][0].contains("message") && (*body)["choices"][0]["message"].is_object() &&
        (*body)["choices"][0]["message"].contains("content") &&
        (*body)["choices"][0]["message"]["content"].is_string())
      content = &(*body)["choices"][0]["message"]["content"];
    if (!content) throw std::runtime_error("gateway resp shape: " + text::truncate(res.body, 200));
    title = clean_title(content->get<std::string>());
    // An answer made only of marks, such as "《》。", cleans to "" and counts as a failure.
    if (title.empty()) throw std::runtime_error("LLM returned empty title");
  } catch (const std::exception& e) {
    logger()->warn("[title_gen] LLM call failed for session={}: {}", session_key, e.what());
    return std::nullopt;
  }

  try {
    // Reading the old title is best effort: if it fails, the new title is stored without a carried
    // prefix.
    if (auto meta = read_session_metadata(user_id, session_key, mode)) {
      std::string old = meta->contains("metadata") && (*meta)["metadata"].is_object()
                            ? json_string((*meta)["metadata"], "title")
                            : "";
      title = keep_stock_prefix(old, title);
    }
  } catch (const std::exception& e) {
    logger()->warn("[title_gen] read old metadata failed: {}", e.what());
  }

  try {
    // Passes source "ai" and the set {"auto_truncated"}. A false return is taken as the title
    // being locked, so the callback does not run.
    if (!rename_session(user_id, session_key, title, "ai", std::set<std::string>{"auto_truncated"}, mode)) {
      logger()->info("[title_gen] skipped: session={} title already locked by user/ai", session_key);
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    logger()->warn("[title_gen] rename_session failed for session={}: {}", session_key, e.what());
    return std::nullopt;
  }
  logger()->info("[title_gen] session={} title -> '{}'", session_key, title);
  // The callback runs only after a successful rename. A std::exception it throws is logged here
  // and does not cancel the returned title.
  if (on_title_ready) {
    try {
      on_title_ready(title);
    } catch (const std::exception& e) {
      logger()->warn("[title_gen] on_title_ready callback failed: {}", e.what());
    }
  }
  return title;
}

void generate_title_async(const std::string& user_id, const std::string& session_key, const std::string& user_msg,
                          const std::string& gateway_url, const std::string& user_jwt, const Json& current_view,
                          TitleCallback on_title_ready, const std::string& mode) {
  // Built here so that the task captures a string and not the Json snapshot.
  std::string hint = title_context_hint(current_view);
  // The worker has no request: pin the caller's mode now, or the session would be renamed in
  // the directory of whatever mode the machine's login token names.
  std::string resolved_mode = identity::resolve_mode(mode);
  // [=] copies every argument into the task, so the caller's strings may go away once this
  // returns; the callback is moved in.
  bool queued = title_pool().try_submit([=, cb = std::move(on_title_ready)] {
    std::string name = ("title-gen-" + session_key).substr(0, 15);  // thread names are capped at 15 bytes
    pthread_setname_np(pthread_self(), name.c_str());
    try {
      generate_title(user_id, session_key, user_msg, gateway_url, user_jwt, hint, resolved_mode, cb);
    } catch (...) {
      logger()->warn("[title_gen] worker failed for session={}", session_key);
    }
  });
  if (!queued) logger()->warn("[title_gen] too many titles pending, session={} keeps its placeholder", session_key);
}

}  // namespace kovra::agent
