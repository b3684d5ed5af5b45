// The LLM gateway of the stand-in: OpenAI-compatible chat completions (streamed and whole)
// driven by scripted answers, the skill documents and the tool-event sink.
//
// Control routes:
//   POST /__stub/llm/script  {"task": "", "answers": [answer, ...]} queues answers for requests
//                            whose X-Kovra-Task header equals `task` ("" = the chat agent);
//                            {"replace": true} drops that queue first.
//   POST /__stub/llm/reset   clears every queue and restores the default skills.
//   POST /__stub/llm/skills  {"skills": {name: markdown}} or {"status": n, "raw": body}.
// An answer (every key optional):
//   status, body          a non-200 answer with this body
//   delay_ms              wait before answering; chunk_delay_ms: wait between streamed chunks
//   reasoning, reasoning_key ("reasoning_content" or "reasoning"), text
//   tool_calls            [{id, name, arguments (text or object)}]
//   piece                 characters per text/reasoning chunk (default 4)
//   fragment              characters per tool-argument fragment (default 5)
//   finish_reason         default "tool_calls" with tool calls, else "stop"
//   cut                   end the stream abruptly halfway (no finish reason, no [DONE])
//   no_done               leave out "data: [DONE]"
//   keepalive             put ": keep-alive" comments between chunks
//   repeat {count, text}  `count` content chunks of `text`, as fast as possible
// With no scripted answer a small deterministic demo model answers instead (demo_answer):
// a chat turn reasons briefly, calls one or two tools that fit the message, then answers from
// what they returned; the title, judge and auto-tag tasks answer their own shapes.
#include "stub.h"

#include <deque>
#include <optional>
#include <map>
#include <regex>
#include <thread>

namespace stub {

namespace {

// Scripted answers are keyed by the X-Kovra-Task header value, with the empty key for the chat
// agent; skills_raw, when not null, replaces the normal skills reply entirely.
struct LlmState {
  std::mutex mutex;  // guards everything below
  std::map<std::string, std::deque<Json>> queues;
  Json skills;              // name -> markdown
  Json skills_raw;          // when set: {"status", "raw"} answered instead
};

Json default_skills() {
  return {{"stock-analysis",
           "---\nname: stock-analysis\ndescription: 个股分析的步骤与要点\n---\n# 个股分析\n\n1. 看趋势\n2. 看估值\n3. 看风险\n"},
          {"trade-plan",
           "---\nname: trade-plan\ndescription: 写交易计划的格式\n---\n# 交易计划\n\n按固定结构写计划.\n"}};
}

// The skills are filled on first use only; call_once keeps concurrent first requests from racing
// on that assignment, and the reset route restores them explicitly later.
LlmState& llm() {
  static LlmState s;
  static std::once_flag once;
  std::call_once(once, [] { s.skills = default_skills(); });
  return s;
}

// Splits UTF-8 text into pieces of n code points.
std::vector<std::string> pieces(const std::string& s, size_t n) {
  std::vector<std::string> out;
  // A piece size of zero would never reach the split below, so it is raised to one.
  if (n == 0) n = 1;
  std::string cur;
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The lead byte gives the sequence length (110xxxxx two, 1110xxxx three, 11110xxx four); a
    // stray continuation or invalid byte counts as a one-byte code point. For example "你好abc" with
    // n = 2 gives "你好", "ab", "c".
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    cur.append(s, i, len);
    i += len;
    if (++count == n) {
      out.push_back(std::move(cur));
      cur.clear();
      count = 0;
    }
  }
  // A short remainder becomes its own last piece; empty input yields no pieces at all.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Invalid UTF-8 is replaced instead of throwing, because scripted text and tool results are put
// into the output as given.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Wraps one delta in a chat.completion.chunk as an SSE "data:" frame; finish defaults to JSON
// null, which every frame but the finishing one carries.
std::string chunk(const Json& delta, const Json& finish = nullptr) {
  Json c = {{"id", "chatcmpl-stub"},
            {"object", "chat.completion.chunk"},
            {"model", "stub-model"},
            {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  return "data: " + dump(c) + "\n\n";
}

// String arguments are sent verbatim even if they are not valid JSON; objects are serialized
// compactly, and a missing key gives "{}".
std::string args_text(const Json& call) {
  const Json& a = call.contains("arguments") ? call["arguments"] : Json("{}");
  return a.is_string() ? a.get<std::string>() : dump(a);
}

// The SSE frames of one streamed answer, in order.
std::vector<std::string> frames_for(const Json& ans) {
  std::vector<std::string> f;
  // Frame order: a role frame with empty content, reasoning pieces under rkey, the repeat chunks,
  // text pieces, then per tool call a header frame and its argument fragments, and last the finish
  // frame and [DONE].
  size_t piece = ans.value("piece", 4);
  std::string rkey = ans.value("reasoning_key", std::string("reasoning_content"));
  f.push_back(chunk({{"role", "assistant"}, {"content", ""}}));
  for (const auto& p : pieces(ans.value("reasoning", std::string()), piece)) f.push_back(chunk({{rkey, p}}));
  if (ans.contains("repeat")) {
    int count = ans["repeat"].value("count", 0);
    std::string text = ans["repeat"].value("text", std::string("x"));
    std::string one = chunk({{"content", text}});
    for (int i = 0; i < count; ++i) f.push_back(one);
  }
  for (const auto& p : pieces(ans.value("text", std::string()), piece)) f.push_back(chunk({{"content", p}}));
  const Json calls = ans.value("tool_calls", Json::array());
  size_t frag = ans.value("fragment", 5);
  for (size_t i = 0; i < calls.size(); ++i) {
    const Json& c = calls[i];
    // The first frame of each call carries its index, id (default call_<i>), type and name with
    // empty arguments; later frames carry only the index and a fragment. For example arguments
    // {"a":1} with fragment 5 stream as {"a": and 1}.
    f.push_back(chunk({{"tool_calls", Json::array({{{"index", i},
                                                    {"id", c.value("id", "call_" + std::to_string(i))},
                                                    {"type", "function"},
                                                    {"function", {{"name", c.value("name", std::string())},
                                                                  {"arguments", ""}}}}})}}));
    for (const auto& p : pieces(args_text(c), frag))
      f.push_back(chunk({{"tool_calls", Json::array({{{"index", i}, {"function", {{"arguments", p}}}}})}}));
  }
  if (ans.value("cut", false)) {
    // Keeps the first half but at least the role frame: a role frame plus two text pieces gives 3
    // / 2 = 1, leaving only the role frame. No finish frame or [DONE] follows, and the empty
    // string tells the content provider to stop without ending the body.
    f.resize(std::max<size_t>(1, f.size() / 2));
    f.push_back("");  // marker: close the connection here
    return f;
  }
  // An explicit finish_reason wins even over tool calls; otherwise "tool_calls" when any were
  // given, else "stop".
  std::string finish = ans.value("finish_reason", std::string(calls.empty() ? "stop" : "tool_calls"));
  f.push_back(chunk(Json::object(), finish));
  if (!ans.value("no_done", false)) f.push_back("data: [DONE]\n\n");
  return f;
}

// Builds the non-streamed reply from the same answer keys; piece, fragment, cut, repeat and
// keepalive play no part here, and text defaults to "stub answer" rather than empty.
Json whole_answer(const Json& ans) {
  Json msg = {{"role", "assistant"}, {"content", ans.value("text", std::string("stub answer"))}};
  if (ans.contains("reasoning")) msg[ans.value("reasoning_key", std::string("reasoning_content"))] = ans["reasoning"];
  Json calls = ans.value("tool_calls", Json::array());
  if (!calls.empty()) {
    Json out = Json::array();
    for (size_t i = 0; i < calls.size(); ++i)
      out.push_back({{"id", calls[i].value("id", "call_" + std::to_string(i))},
                     {"type", "function"},
                     {"function", {{"name", calls[i].value("name", std::string())}, {"arguments", args_text(calls[i])}}}});
    msg["tool_calls"] = out;
  }
  std::string finish = ans.value("finish_reason", std::string(calls.empty() ? "stop" : "tool_calls"));
  return {{"id", "chatcmpl-stub"},
          {"object", "chat.completion"},
          {"model", "stub-model"},
          {"choices", Json::array({{{"index", 0}, {"message", msg}, {"finish_reason", finish}}})}};
}


// ------------------------------------------------------------------------------ demo model

struct DemoStock {
  const char* word;
  const char* code;
  const char* name;
};
// Searched by word in array order only when the words hold no explicit code; the first entry whose
// word appears wins.
constexpr DemoStock kDemoStocks[] = {
    {"腾讯", "00700.HK", "腾讯控股"},  {"阿里", "09988.HK", "阿里巴巴"}, {"美团", "03690.HK", "美团"},
    {"小米", "01810.HK", "小米集团"},  {"苹果", "AAPL.US", "苹果"},      {"英伟达", "NVDA.US", "英伟达"},
    {"特斯拉", "TSLA.US", "特斯拉"},   {"台积电", "2330.TW", "台积电"},  {"三星", "005930.KO", "三星电子"},
};

// Content may be a plain string or an array of parts; only parts of type "text" are joined, and
// anything else yields an empty string.
std::string content_text(const Json& m) {
  if (!m.is_object() || !m.contains("content")) return {};
  const Json& c = m["content"];
  if (c.is_string()) return c.get<std::string>();
  std::string out;
  if (c.is_array())
    for (const auto& p : c)
      if (p.is_object() && p.value("type", std::string()) == "text") out += p.value("text", std::string());
  return out;
}

// The user's own words: the composed message puts them after "[用户消息]".
std::string user_words(const Json& messages) {
  // The loop keeps overwriting, so the last user message wins.
  std::string text;
  for (const auto& m : messages)
    if (m.is_object() && m.value("role", std::string()) == "user") text = content_text(m);
  // rfind takes the last marker; without one the whole message is used, and leading newlines and
  // spaces are stripped either way.
  auto mark = text.rfind("[用户消息]");
  if (mark != std::string::npos) text = text.substr(mark + std::string("[用户消息]").size());
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.erase(0, 1);
  return text;
}

// The stock code and name the words mention, or empty.
std::pair<std::string, std::string> demo_stock(const std::string& words) {
  // An explicit code such as 00700.HK or AAPL.US is returned as both code and name.
  static const std::regex code(R"((\d{4,6}\.(HK|TW|TWO|KO|KQ))|([A-Z]{1,5}\.US))");
  std::smatch m;
  if (std::regex_search(words, m, code)) return {m.str(0), m.str(0)};
  for (const auto& s : kDemoStocks)
    if (words.find(s.word) != std::string::npos) return {s.code, s.name};
  return {};
}

std::string first_chars(const std::string& s, size_t n) {
  std::string out;
  size_t count = 0;
  // Uses the same lead-byte rule as pieces and stops after n code points, so multi-byte characters
  // stay whole: n = 2 on "腾讯控股" gives "腾讯".
  for (size_t i = 0; i < s.size() && count < n;) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    out.append(s, i, len);
    i += len;
    ++count;
  }
  return out;
}

// Looks for an entry whose function.name equals name in the request's tools list; a missing or
// non-array list offers nothing.
bool offers_tool(const Json& body, const std::string& name) {
  if (!body.contains("tools") || !body["tools"].is_array()) return false;
  for (const auto& t : body["tools"])
    if (t.is_object() && t.contains("function") && t["function"].value("name", std::string()) == name) return true;
  return false;
}

// One line on what a tool returned.
std::string tool_summary(const Json& m) {
  std::string content = content_text(m);
  // Checks run in order and the first match wins: an error, a data object with last_close (with
  // its bar count), data.content text, a top-level summary, a data array (record count), the
  // catch-all's echo reply, a files list; anything else, including non-JSON content, gives the
  // first 80 characters.
  Json j = Json::parse(content, nullptr, false);
  if (j.is_object()) {
    if (j.contains("error")) return "出错: " + (j["error"].is_string() ? j["error"].get<std::string>() : j["error"].dump());
    const Json data = j.value("data", Json());
    if (data.is_object() && data.contains("last_close"))
      return "最近收盘 " + data["last_close"].dump() + " (" + std::to_string(data.value("bars", Json::array()).size()) +
             " 根日线)";
    if (data.is_object() && data.contains("content") && data["content"].is_string())
      return first_chars(data["content"].get<std::string>(), 80);
    if (j.contains("summary") && j["summary"].is_string()) return first_chars(j["summary"].get<std::string>(), 80);
    if (data.is_array()) return std::to_string(data.size()) + " 条记录";
    if (j.value("stub", "") == "echo")
      return "云端替身收到 " + j.value("method", "") + " " + j.value("path", "") + "?" + j.value("query", "");
    if (data.is_object() && data.contains("files") && data["files"].is_array())
      return std::to_string(data["files"].size()) + " 个研究文件";
  }
  return first_chars(content, 80);
}

Json demo_chat(const Json& body) {
  const Json messages = body.value("messages", Json::array());
  const Json last = messages.empty() ? Json() : messages.back();
  std::string words = user_words(messages);
  // A trailing tool message means a tool round has finished, so the model answers from those
  // results instead of calling more tools.
  if (last.is_object() && last.value("role", std::string()) == "tool") {
    std::string text = "根据刚查到的数据 (演示模型, 离线运行):\n\n";
    // the results of the latest tool round: the tool messages after the last assistant message
    size_t start = messages.size();
    while (start > 0 && messages[start - 1].value("role", std::string()) == "tool") --start;
    for (size_t i = start; i < messages.size(); ++i)
      text += "- `" + messages[i].value("name", std::string("tool")) + "`: " + tool_summary(messages[i]) + "\n";
    text += "\n这是演示模型按工具结果拼出的回答; 接上真实模型后这里是完整分析.";
    // The demo answer streams six characters per chunk, 15 ms apart.
    return {{"reasoning", "工具结果到了, 整理成回答."}, {"text", text}, {"piece", 6}, {"chunk_delay_ms", 15}};
  }
  // A mentioned stock leads to list_stock_files and the kline call, news-like words to web_search,
  // anything else to the portfolio overview; each call is added only if the request offers that
  // tool.
  auto [code, name] = demo_stock(words);
  Json calls = Json::array();
  std::string reasoning;
  if (!code.empty()) {
    reasoning = "用户问的是 " + name + " (" + code + "), 先看研究档案和最近的日线.";
    if (offers_tool(body, "list_stock_files"))
      calls.push_back({{"id", "demo_files"}, {"name", "list_stock_files"}, {"arguments", {{"stock_code", code}}}});
    if (offers_tool(body, "kovra_api"))
      calls.push_back({{"id", "demo_kline"},
                       {"name", "kovra_api"},
                       {"arguments",
                        {{"endpoint", "/api/trade/quarro/kline"},
                         {"query_params", {{"stock_code", code}, {"period", "D"}, {"limit", 5}}}}}});
  } else if (std::regex_search(words, std::regex("新闻|消息|公告|搜索|IPO")) && offers_tool(body, "web_search")) {
    reasoning = "这是资讯类问题, 先联网搜一下.";
    calls.push_back({{"id", "demo_search"}, {"name", "web_search"}, {"arguments", {{"query", first_chars(words, 30)}}}});
  } else if (offers_tool(body, "kovra_api")) {
    reasoning = "先看一下用户的组合总览.";
    calls.push_back({{"id", "demo_portfolio"},
                     {"name", "kovra_api"},
                     {"arguments", {{"endpoint", "/api/local/portfolio/overview"}, {"query_params", {{"include_positions", 1}}}}}});
  }
  // When none of the chosen tools are offered, including a stock question with neither stock tool,
  // the model just echoes the start of the user's words.
  if (calls.empty())
    return {{"reasoning", "没有可用的工具, 直接回答."},
            {"text", "演示模型收到了: " + first_chars(words, 60)},
            {"piece", 6},
            {"chunk_delay_ms", 15}};
  return {{"reasoning", reasoning}, {"tool_calls", calls}, {"piece", 6}, {"chunk_delay_ms", 15}};
}

// The first tag of the first dimension listed in the auto-tagger's prompt.
Json demo_tags(const Json& body) {
  // Takes the first message containing the vocabulary marker and the first "\n- dimension: tags"
  // line after it; the capture stops at '/' or a newline and trailing spaces are trimmed, so "-
  // 行业: 科技 / 金融" yields "科技". No match gives an empty list.
  for (const auto& m : body.value("messages", Json::array())) {
    std::string text = content_text(m);
    auto at = text.find("标签词表");
    if (at == std::string::npos) continue;
    static const std::regex line(R"(\n- [^:\n]+: ([^/\n]+))");
    std::smatch match;
    std::string rest = text.substr(at);
    if (std::regex_search(rest, match, line)) {
      std::string tag = match.str(1);
      while (!tag.empty() && tag.back() == ' ') tag.pop_back();
      return {{"tags", Json::array({tag})}};
    }
  }
  return {{"tags", Json::array()}};
}

// title_gen names a mentioned stock or takes the first 8 characters of the words (falling back to
// "新对话"), archivist_judge returns no actions, auto_tag returns the tags as JSON text, the empty
// task runs the chat demo, and any other task gets "stub answer".
Json demo_answer(const std::string& task, const Json& body) {
  if (task == "title_gen") {
    auto [code, name] = demo_stock(user_words(body.value("messages", Json::array())));
    std::string title = code.empty() ? first_chars(user_words(body.value("messages", Json::array())), 8) : name + "分析";
    return {{"text", title.empty() ? std::string("新对话") : title}};
  }
  if (task == "archivist_judge") return {{"text", R"({"actions": []})"}};
  if (task == "auto_tag") return {{"text", demo_tags(body).dump()}};
  if (task.empty()) return demo_chat(body);
  return {{"text", "stub answer"}};
}

void completions(const httplib::Request& req, httplib::Response& res) {
  Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object()) return reply_json(res, {{"error", {{"message", "body is not JSON"}}}}, 400);
  std::string task = req.get_header_value("X-Kovra-Task");
  std::optional<Json> scripted;
  {
    auto& st = llm();
    std::lock_guard lock(st.mutex);
    // operator[] creates an empty queue for an unseen task, which then falls through to the demo
    // model; only the pop runs under the lock, and the demo answer is built after it is released.
    auto& q = st.queues[task];
    if (!q.empty()) {
      scripted = q.front();
      q.pop_front();
    }
  }
  Json ans = scripted ? *scripted : demo_answer(task, body);
  // The delay applies to scripted failures and normal answers alike, before anything is sent.
  if (int d = ans.value("delay_ms", 0); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
  // Any non-200 status returns the scripted body verbatim without streaming, even when the request
  // asked for a stream.
  if (int status = ans.value("status", 200); status != 200) {
    res.status = status;
    res.set_content(ans.value("body", std::string("{\"error\":{\"message\":\"scripted failure\"}}")), "application/json");
    return;
  }
  if (!body.value("stream", false)) return reply_json(res, whole_answer(ans));

  // The frames are shared with the provider because it runs after this handler has returned.
  auto frames = std::make_shared<std::vector<std::string>>(frames_for(ans));
  int chunk_delay = ans.value("chunk_delay_ms", 0);
  bool keepalive = ans.value("keepalive", false);
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream", [frames, chunk_delay, keepalive](size_t, httplib::DataSink& sink) {
        // Each frame is preceded by the chunk delay and, if asked, a keep-alive comment; a failed
        // write ends the stream.
        for (const auto& f : *frames) {
          if (f.empty()) return false;  // cut: drop the connection without ending the body
          if (chunk_delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(chunk_delay));
          if (keepalive && !sink.write(": keep-alive\n\n", 14)) return false;
          if (!sink.write(f.data(), f.size())) return false;
        }
        sink.done();
        return true;
      });
}

}  // namespace

void register_llm(httplib::Server& server) {
  // Answers are appended to the task's queue (emptied first when replace is true) and used one per
  // completion request in order; the reply reports the queue length.
  server.Post("/__stub/llm/script", [](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("answers") || !body["answers"].is_array())
      return reply_json(res, {{"error", "expected {\"answers\": [...]}"}}, 400);
    auto& st = llm();
    std::lock_guard lock(st.mutex);
    auto& q = st.queues[body.value("task", std::string())];
    if (body.value("replace", false)) q.clear();
    for (const auto& a : body["answers"]) q.push_back(a);
    reply_json(res, {{"ok", true}, {"queued", q.size()}});
  });
  // Drops every task queue, not just one, restores the default skills and clears any raw override.
  server.Post("/__stub/llm/reset", [](const httplib::Request&, httplib::Response& res) {
    auto& st = llm();
    std::lock_guard lock(st.mutex);
    st.queues.clear();
    st.skills = default_skills();
    st.skills_raw = nullptr;
    reply_json(res, {{"ok", true}});
  });
  server.Post("/__stub/llm/skills", [](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) return reply_json(res, {{"error", "expected an object"}}, 400);
    auto& st = llm();
    std::lock_guard lock(st.mutex);
    // A body with raw is stored whole so its status and raw are served as-is; otherwise the skills
    // map replaces the old one and is empty when skills is missing.
    if (body.contains("raw")) {
      st.skills_raw = body;
    } else {
      st.skills_raw = nullptr;
      st.skills = body.value("skills", Json::object());
    }
    reply_json(res, {{"ok", true}});
  });

  // Each skill's markdown is sent as standard base64 under data.skills.<name>.content; a
  // non-string value is serialized as JSON first.
  server.Get("/api/agent/skills", [](const httplib::Request&, httplib::Response& res) {
    auto& st = llm();
    std::lock_guard lock(st.mutex);
    if (!st.skills_raw.is_null()) {
      res.status = st.skills_raw.value("status", 200);
      const Json& raw = st.skills_raw["raw"];
      res.set_content(raw.is_string() ? raw.get<std::string>() : dump(raw), "application/json");
      return;
    }
    Json skills = Json::object();
    for (auto it = st.skills.begin(); it != st.skills.end(); ++it)
      skills[it.key()] = {{"content", to_base64(it.value().is_string() ? it.value().get<std::string>() : dump(it.value()))}};
    reply_json(res, {{"code", 200}, {"msg", "ok"}, {"data", {{"skills", skills}}}});
  });

  server.Post("/api/llm/chat/completions", completions);
  // The event is answered and discarded here; the post-routing handler still records the request
  // for tests.
  server.Post("/api/llm/agent-tool-events", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, {{"code", 200}, {"msg", "ok"}, {"data", nullptr}});
  });
}

}  // namespace stub
