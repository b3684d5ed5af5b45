/*
 * Asks the LLM gateway whether one conversation turn should become Markdown research files, and
 * turns its reply into checked actions. call_judge builds the system prompt with today's Beijing
 * date and a user message from judge_user_input (the turn, an optional project hint, a capped
 * project list and capped related files). It posts both to the gateway's chat completions endpoint
 * and hands the reply text to extract_actions. extract_actions digs the first JSON object out of
 * that text and keeps only actions with a known action and type and with non-empty key, file and
 * content, giving each an integer confidence. Nothing here writes files; the kept actions go back
 * to the caller.
 */
#include "archivist/judge.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "http/client.h"

#include <cmath>
#include <limits>

namespace kovra::archivist {

namespace {

// These caps bound the user message: at most 30 projects and 5 related files, and a file longer
// than 4000 characters is cut with a marker.
constexpr size_t kMaxProjectsShown = 30;
constexpr size_t kMaxFilesShown = 5;
constexpr size_t kFileCharLimit = 4000;

// Every {today} is replaced by judge_system_prompt. The shape the prompt demands (an actions
// array, full-file content, confidence from 60 to 100) is only requested of the model;
// extract_actions checks the shape again itself.
constexpr const char* kSystemPrompt = R"PROMPT(你是 KovraTrade 的"整理判官". 今天是 {today}.
你的任务: 阅读下面的一段对话片段和相关的已有档案, 判断这轮对话是否产生了值得归档的研究知识, 决定是否新建或修改用户研究项目里的 Markdown 文件.
只输出 JSON: 不要任何解释, 不要 Markdown 代码块围栏, 不要开场白.

【输出字段格式 — 严格要求, 不允许变形】
- type: 只能是小写的 sector / stock / theme / reflection 之一.
- key: 按 type 的格式:
  - sector: "sectors/<板块名>"
  - stock: "stocks/<完整代码>-<股票名>", 代码必须带交易所后缀 (.HK / .US / .TW / .TWO / .KO / .KQ 之一).
    正确: "stocks/00700.HK-腾讯控股", "stocks/AAPL.US-苹果"; 错误: 代码不带后缀, 或股票名后面还跟着别的字.
  - theme: "themes/<主题名>"
  - reflection: "reflections/<YYYY-MM-DD>-<主题>"
- file: 只写文件名, 带扩展名, 不带任何前缀目录. 正确: "板块研究.md", "个股观察.md".
- content: 完整的 Markdown 全文, update 时也是全文, 绝不是补丁.
- confidence: 60 到 100 的整数; 低于 60 就干脆不要输出这个 action.
- 文中写的所有日期都必须是今天 {today}; 你自己对日期的感觉不可靠, 以这里给的为准.

【何时输出 action】(写文件):
- 用户问某个板块 / 行业 / 概念 (怎么看, 龙头是谁), 助手完整回答了: 输出 sector action, file 为 "板块研究.md".
- 用户问自己买了 / 持有 / 想分析的某只股票, 助手做了研究: 输出 stock action, file 为 "个股观察.md".
- 已有档案 + 用户给出了新的观察 (估值, 催化, 风险): 输出 update, 在文件的 "最近动态" 一节加一条带日期的记录.

【何时不输出 action】:
- 闲聊, 问大盘整体, 问账户余额.
- 用户明确说不要记录 / 不要归档 / 只是临时问问.
- 你判断内容含糊 (confidence 低于 60).

【关键: 矛盾检测规则】
- update 之前先读已有档案全文 (在输入的 "相关档案全文" 部分).
- 用户的新观点和档案直接矛盾时, update 要在对应的段落里改写被推翻的说法, 而不是再追加一条互相矛盾的记录; content 是包含所有未受影响段落的完整文件.
- 只有用户明确说出相反的观点才算矛盾; 否则旧档案保持不动.

【action=update 时 content 必须是文件全文】
后端会原样用 content 覆盖文件, 不做 diff 也不做合并; 只给补丁或只给新段落会丢掉文件的其余部分.

【硬规则: 不写易失的当日快照价】
任何文件里都不要写当日快照数字 (现价, 今日涨跌幅, 日内最高价等). 不随每天变化的结构性价位可以写: 止损位, 止盈位, 支撑位, 压力位, 均线值 (如 MA20), 成本价, 目标买入价. 描述走势用相对的说法, 不写绝对的快照.

【.md 模板参考】
# 板块研究 (sector, 5 段式):
# <板块名> - 板块研究
> 最近更新: <YYYY-MM-DD>
## 板块概况
(2-4 句: 这个板块做什么, 在产业链的位置, 主要用途)
## 龙头股
- <代码> <名字>: <一句话定位>
## 催化与逻辑
(最近的驱动: 事件, 政策, 业绩)
## 风险点
(最大的 2-3 个风险)
## 最近动态
- YYYY-MM-DD: <最新观察, 带日期>

# 个股观察 (stock):
# <名字> (<code>) - 个股观察
> 最近更新: <YYYY-MM-DD>
## 用户身份
(持有 / 观望 / 已止盈离场 等, 从对话推断)
## 基本面要点
(主营, 估值, 业绩: 2-3 点)
## 技术面要点
(趋势, 均线位置, 关键支撑和压力, 只写结构性锚点)
## 风险关注
(用户关心的风险)
## 最近动态
- YYYY-MM-DD: <带日期的记录>

【输出格式 — 严格 JSON】
{"actions": [{"type": "sector|stock|theme|reflection", "key": "...", "action": "create|update", "file": "...", "content": "完整 Markdown 全文 (update 时包括未改动的旧段落)", "reason": "一句话告诉用户为什么写了这个, 方便用户决定要不要撤销", "confidence": 60}]}
没有要写的就输出 {"actions": []}. 每轮最多 3 个 action.
)PROMPT";

std::string head(std::string_view s, size_t n) { return text::truncate(s, n); }

Error llm_error(std::string message) {
  return Error::unavailable(std::move(message));
}

// Where the first top-level object of `s` (which starts with "{") ends, counting braces
// outside string literals; npos when it never closes.
size_t object_end(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      // A backslash inside a string skips the next character, so an escaped quote does not end the
      // string. Braces inside strings are never counted, so in {"a":"}"} the object ends at the
      // final brace.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The trimmed inside of the first ``` fence (an optional "json" after the opening backticks).
std::optional<std::string> fenced(std::string_view s) {
  size_t open = s.find("```");
  if (open == std::string_view::npos) return std::nullopt;
  size_t start = open + 3;
  // Same rule as in the auto-tagger: without a closing fence this gives nullopt and the caller
  // keeps the whole text.
  if (s.size() >= start + 4 && text::to_lower_ascii(s.substr(start, 4)) == "json") start += 4;
  size_t close = s.find("```", start);
  if (close == std::string_view::npos) return std::nullopt;
  return text::trim(s.substr(start, close - start));
}

// A text field of an action: absent or null is empty; another type is a malformed answer.
bool text_field(const Json& item, const char* key, std::string& out) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) {
    out.clear();
    return true;
  }
  if (!it->is_string()) return false;
  // Values are trimmed, so " stock " matches "stock" in the checks that follow.
  out = text::trim(it->get<std::string>());
  return true;
}

// A missing confidence gives 0 and an integer passes unchanged; neither is clamped to 60..100, so
// 150 stays 150. A float is truncated, so 87.9 gives 87. A non-finite float, or one of magnitude
// 9e18 or more, gives 60, which keeps the cast within int64.
int64_t to_confidence(const Json& item) {
  auto it = item.find("confidence");
  if (it == item.end()) return 0;
  const Json& v = *it;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.0e18) return 60;
    return static_cast<int64_t>(d);  // truncates toward zero
  }
  if (v.is_string()) {
    std::string s = text::trim(v.get<std::string>());
    // A string counts only as an optional sign followed by 1 to 18 digits, which keeps stoll in
    // range. So " 85 " gives 85, while "85%", "high", a bool or anything else falls through to 60.
    size_t digits = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (s.size() > digits && s.size() - digits <= 18 &&
        s.find_first_not_of("0123456789", digits) == std::string::npos) {
      return std::stoll(s);
    }
  }
  return 60;
}

bool is_one_of(const std::string& v, std::initializer_list<const char*> options) {
  for (const char* o : options)
    if (v == o) return true;
  return false;
}

}  // namespace

std::string judge_system_prompt(std::string_view today) {
  return text::replace_all(kSystemPrompt, "{today}", today);
}

// Lines are joined with "\n". The tool-call line is added only when it is non-empty after
// trimming. The hint, project and file sections appear only when they have content, and each ends
// with a blank line. Projects beyond 30 and files beyond 5 are dropped without notice.
std::string judge_user_input(const JudgeInput& in) {
  std::vector<std::string> lines;
  lines.push_back("【对话片段】 (session=" + in.session_id + ")");
  lines.push_back("[user]: " + text::trim(in.user_message));
  if (!text::trim(in.tool_summary).empty())
    lines.push_back("[assistant tool calls]: " + text::trim(in.tool_summary));
  lines.push_back("[assistant]: " + text::trim(in.assistant_message));
  lines.push_back("");
  if (!in.project_key_hint.empty()) {
    lines.push_back("【用户当前所在项目 (前端透传)】");
    lines.push_back(in.project_key_hint);
    lines.push_back("(一般 update 到这个项目, 不另起新项目)");
    lines.push_back("");
  }
  if (!in.projects.empty()) {
    lines.push_back("【当前已有项目库 (摘要)】");
    for (size_t i = 0; i < in.projects.size() && i < kMaxProjectsShown; ++i) {
      const auto& p = in.projects[i];
      std::string line = "- " + p.key;
      if (!p.updated_at.empty()) line += " (最近更新 " + p.updated_at + ")";
      lines.push_back(std::move(line));
    }
    lines.push_back("");
  }
  if (!in.related_files.empty()) {
    lines.push_back("【相关档案全文】 (做矛盾检测用)");
    for (size_t i = 0; i < in.related_files.size() && i < kMaxFilesShown; ++i) {
      const auto& f = in.related_files[i];
      lines.push_back("--- 档案: " + f.path + " ---");
      // Length is counted with text::length, matching the truncation that head performs.
      if (text::length(f.content) > kFileCharLimit)
        lines.push_back(head(f.content, kFileCharLimit) + "\n... (截断, 全文太长)");
      else
        lines.push_back(f.content);
      lines.push_back("");
    }
  }
  lines.push_back("【输出 JSON】");
  return text::join(lines, "\n");
}

// Empty text, text with no '{', and JSON that fails to parse are errors that quote the start of
// the raw output. Text after the first complete object is cut, and an object that never closes is
// parsed as it is. A missing or non-array "actions" is a success with an empty list.
Result<Json> extract_actions(std::string_view content) {
  std::string s = text::trim(content);
  if (s.empty()) return llm_error("empty LLM output");
  if (auto inside = fenced(s)) s = std::move(*inside);
  if (!s.starts_with('{')) {
    size_t brace = s.find('{');
    if (brace == std::string::npos)
      return llm_error("no JSON object found in output: " + head(content, 200));
    s.erase(0, brace);
  }
  if (size_t end = object_end(s); end != std::string::npos) s.resize(end + 1);

  Json doc;
  try {
    doc = Json::parse(s);
  } catch (const std::exception& e) {
    return llm_error(std::string("JSON decode failed: ") + e.what() + " | raw: " + head(content, 300));
  }

  Json kept = Json::array();
  auto actions = doc.find("actions");
  if (actions == doc.end() || !actions->is_array()) return Json{{"actions", kept}};
  auto logger = log::get("archivist");
  for (const Json& item : *actions) {
    if (!item.is_object()) continue;
    std::string action, type, key, file, reason;
    // A text field that is present, non-null and not a string fails the whole answer, not just
    // that item.
    if (!text_field(item, "action", action) || !text_field(item, "type", type) ||
        !text_field(item, "key", key) || !text_field(item, "file", file) ||
        !text_field(item, "reason", reason)) {
      return llm_error("JSON decode failed: an action field is not text | raw: " + head(content, 300));
    }
    // A content that is not text (a number, an object) is not a file the user wrote about:
    // such an action is dropped like any other malformed one.
    auto c = item.find("content");
    // Unlike the other fields, content is not trimmed. Content that is not a string becomes empty,
    // so the action is dropped by the check below.
    std::string body = (c != item.end() && c->is_string()) ? c->get<std::string>() : std::string();
    // An action is dropped with a warning when its action or type is unknown or when key, file or
    // content is empty. The remaining actions are still kept.
    if (!is_one_of(action, {"create", "update"}) ||
        !is_one_of(type, {"sector", "stock", "theme", "reflection"}) || key.empty() ||
        file.empty() || body.empty()) {
      logger->warn("[archivist] 丢弃不合格的 action: action={} type={} key={} file={}", action,
                   type, key, file);
      continue;
    }
    kept.push_back(Json{{"action", action},
                        {"type", type},
                        {"key", key},
                        {"file", file},
                        {"content", body},
                        {"reason", reason},
                        {"confidence", to_confidence(item)}});
  }
  return Json{{"actions", std::move(kept)}};
}

// Trailing slashes are stripped from the URL. The session id is prefixed "archivist:" and
// in.timeout bounds both reading and the whole exchange. Requests without a URL or a token fail
// before anything is sent.
Result<Json> call_judge(const JudgeInput& in) {
  if (in.gateway_url.empty()) return llm_error("gateway_url empty");
  if (in.user_token.empty()) return llm_error("user_jwt empty");

  std::string base = in.gateway_url;
  while (base.ends_with('/')) base.pop_back();
  const std::string today = clock::format_date(clock::beijing_today());
  Json body{{"messages", Json::array({Json{{"role", "system"}, {"content", judge_system_prompt(today)}},
                                      Json{{"role", "user"}, {"content", judge_user_input(in)}}})},
            {"max_tokens", 4096},
            {"temperature", 0.2},
            {"stream", false},
            {"session_id", "archivist:" + in.session_id}};

  http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/chat/completions";
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + in.user_token},
                 {"X-Kovra-Task", "archivist_judge"}};
  req.body = dump_json(body);
  req.send_body = true;
  req.read_timeout = in.timeout;
  req.total_timeout = in.timeout;
  http::ClientResponse res = http::fetch(req);

  if (!res.ok()) return llm_error("gateway request error: " + res.error_message);
  if (res.status != 200)
    return llm_error("gateway HTTP " + std::to_string(res.status) + ": " + head(res.body, 200));
  // Requires choices[0] to be an object holding an object message; otherwise it returns an error
  // quoting 300 characters of the body. Missing or non-string content is reported the same way as
  // empty output.
  auto parsed = parse_json(res.body);
  const Json* message = nullptr;
  if (parsed && parsed->is_object()) {
    auto choices = parsed->find("choices");
    if (choices != parsed->end() && choices->is_array() && !choices->empty() &&
        (*choices)[0].is_object()) {
      auto m = (*choices)[0].find("message");
      if (m != (*choices)[0].end() && m->is_object()) message = &*m;
    }
  }
  if (!message) return llm_error("gateway resp shape: " + head(res.body, 300));
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return llm_error("empty LLM output");
  return extract_actions(content->get<std::string>());
}

}  // namespace kovra::archivist
