/*
 * Implements the machinery of one chat turn between the agent thread and the response stream. The
 * frame queue is bounded and thread-safe. The live buffer is a process-wide copy of each session's
 * latest turn, and the driver turns streamed model and tool items into frames. The agent thread
 * feeds each item to TurnDriver::on_item, which emits frames through its callback and mirrors them
 * into LiveTurns under the key and turn id that LiveTurns::start returned. After the stream,
 * finish_stream must run before collected, so every call has resolved arguments when the turn's
 * messages are built for storage. Exceptions are mapped to a FailureReport whose Markdown is shown
 * and stored, and the process-wide timings also set how long LiveTurns keeps finished entries.
 */
#include "agent/chat_turn.h"

#include "agent/runtime/chat_model.h"
#include "agent/runtime/cloud_skills.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/text.h"

#include <algorithm>
#include <cstdlib>
#include <random>

namespace kovra::agent {

namespace {

auto logger() { return log::get("deepagents"); }

// Process-wide timings are copied out under this lock, so readers such as LiveTurns never see a
// half-written struct. LiveTurns takes this lock while holding its own, and set_chat_timings never
// takes the LiveTurns lock, so the order stays one-way.
std::mutex timings_mutex;
ChatTimings timings_value;  // guarded by timings_mutex

std::string support_contact() {
  // A set, non-empty environment value replaces the built-in contact named in the service-failure
  // Markdown.
  const char* v = std::getenv("KOVRA_SUPPORT_CONTACT");
  return v && *v ? v : "KovraTrade";
}

std::string hex_id(size_t digits) {
  // Each thread seeds its own generator once. Each hex digit comes from the low four bits of one
  // draw.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < digits; ++i) out += hex[rng() & 15];
  return out;
}

double epoch_seconds() { return clock::unix_seconds(clock::now()); }

// Matches only the two prefixes used by the network and service failure Markdown. Answers starting
// with the timeout notice or the login notice do not match.
bool is_error_answer(const std::string& content) {
  std::string t = text::trim(content);
  return t.starts_with("> ⚠️") || t.starts_with("> 🔌");
}

}  // namespace

ChatTimings chat_timings() {
  std::lock_guard lock(timings_mutex);
  return timings_value;
}

void set_chat_timings(const ChatTimings& t) {
  std::lock_guard lock(timings_mutex);
  timings_value = t;
}

// Example: "idle=1.5, grace=" sets idle_timeout to 1500 ms and skips grace because its number is
// empty. A pair without '=' is skipped, and fields not named keep their defaults.
ChatTimings parse_chat_timings(std::string_view setting) {
  ChatTimings t;
  for (const auto& pair : text::split(setting, ",")) {
    auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string name = text::trim(pair.substr(0, eq));
    char* end = nullptr;
    std::string num = text::trim(pair.substr(eq + 1));
    double seconds = std::strtod(num.c_str(), &end);
    // The number must use the whole trimmed text, so "2s" is rejected. Writing `!(seconds >= 0)`
    // rejects NaN as well as negative values.
    if (num.empty() || end != num.c_str() + num.size() || !(seconds >= 0)) continue;
    // Fractions of a millisecond are truncated toward zero, so 0.0005 gives 0 ms.
    std::chrono::milliseconds ms{static_cast<long long>(seconds * 1000)};
    if (name == "keepalive") t.keepalive = ms;
    else if (name == "idle") t.idle_timeout = ms;
    else if (name == "grace") t.title_grace = ms;
    else if (name == "retention") t.live_retention = ms;
  }
  return t;
}

std::string sse_frame(const Json& frame) { return "data: " + dump_json(frame) + "\n\n"; }

// ---------------------------------------------------------------------------------- TurnQueue

bool TurnQueue::push(const Json& frame) {
  // Serialising before taking the lock means a frame that cannot be dumped is dropped without
  // holding the queue. It also means the lock covers only the deque operation.
  std::string text;
  try {
    text = dump_json(frame);
  } catch (const std::exception& e) {
    logger()->warn("[deepagents] _emit dropped (json error): {}, event={}", e.what(), frame.type_name());
    return false;
  }
  {
    MutexLock lock(mutex_);
    // When the queue is full, the new frame is lost and only counted. The agent thread returns at
    // once instead of waiting for the stream to catch up.
    if (items_.size() >= capacity_) {
      ++dropped_;
      std::string keys;
      if (frame.is_object())
        for (auto it = frame.begin(); it != frame.end(); ++it) keys += (keys.empty() ? "" : ",") + it.key();
      logger()->warn("[deepagents] _emit dropped (queue full), event keys={}", keys);
      return false;
    }
    items_.push_back({std::move(text), false});
  }
  ready_.notify_one();
  return true;
}

void TurnQueue::push_urgent_item(Item item) {
  {
    MutexLock lock(mutex_);
    // Room for what must arrive: drop the oldest frame (the client is far behind anyway).
    while (items_.size() >= capacity_ && !items_.empty()) {
      // Evicts the oldest frame that is not an end marker, so an earlier end marker is never
      // dropped.
      auto victim = std::find_if(items_.begin(), items_.end(), [](const Item& i) { return !i.end; });
      // If every queued item is an end marker, nothing can be evicted. The item is then appended
      // anyway, and only in this case does the queue grow past capacity.
      if (victim == items_.end()) break;
      items_.erase(victim);
      ++dropped_;
    }
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
}

void TurnQueue::push_urgent(const Json& frame) { push_urgent_item({dump_json(frame), false}); }
void TurnQueue::push_end() { push_urgent_item({std::string(), true}); }

std::optional<TurnQueue::Item> TurnQueue::pop(std::chrono::milliseconds wait) {
  MutexLock lock(mutex_);
  // the predicate runs with the lock held, which the analysis cannot see inside a lambda
  if (!ready_.wait_for(lock, wait, [&]() NO_THREAD_SAFETY_ANALYSIS { return !items_.empty(); })) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  return item;
}

size_t TurnQueue::dropped() const {
  MutexLock lock(mutex_);
  return dropped_;
}

// ---------------------------------------------------------------------------------- LiveTurns

uint64_t LiveTurns::start(const std::string& key, const std::string& user_message) {
  // The time is taken before the lock, so `started` and the expiry check use the same instant.
  auto now = std::chrono::steady_clock::now();
  MutexLock lock(mutex_);
  drop_expired_locked(now);
  Entry e;
  // Turn ids rise from 1 for the life of the process. A driver from a replaced turn therefore
  // fails the turn check in update and finish, and cannot write into the newer entry under the
  // same key.
  e.turn = next_turn_++;
  e.started = now;
  e.state = {{"started_at", epoch_seconds()},
             {"user_message", user_message},
             {"assistant_text", ""},
             {"tool_calls", Json::array()},
             {"thinking", ""},
             {"thinking_done", false},
             {"running", true},
             {"completed_at", nullptr}};
  entries_[key] = std::move(e);
  // Replacing an existing key discards the old turn's state at once, even if that turn is still
  // running.
  return entries_[key].turn;
}

void LiveTurns::update(const std::string& key, uint64_t turn, const std::function<void(Json&)>& change) {
  MutexLock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.turn != turn) return;
  change(it->second.state);
}

void LiveTurns::finish(const std::string& key, uint64_t turn) {
  auto now = std::chrono::steady_clock::now();
  MutexLock lock(mutex_);
  auto it = entries_.find(key);
  // Finishing a replaced or expired turn is a no-op. The retention clock starts only here, and an
  // entry that is never finished is never expired.
  if (it == entries_.end() || it->second.turn != turn) return;
  it->second.finished = now;
  it->second.state["running"] = false;
  it->second.state["completed_at"] = epoch_seconds();
}

std::optional<Json> LiveTurns::get(const std::string& key) {
  auto now = std::chrono::steady_clock::now();
  MutexLock lock(mutex_);
  drop_expired_locked(now);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  Json out = it->second.state;
  // elapsed_ms is measured on the steady clock at read time. An entry started 2.5 s ago reads
  // 2500, and it keeps growing after the turn finished.
  out["elapsed_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second.started).count();
  return out;
}

size_t LiveTurns::size() {
  MutexLock lock(mutex_);
  drop_expired_locked(std::chrono::steady_clock::now());
  return entries_.size();
}

// Expiry is lazy and runs only from start, get and size, so finished entries linger until the next
// such call.
void LiveTurns::drop_expired_locked(std::chrono::steady_clock::time_point now) {
  const auto retention = chat_timings().live_retention;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.finished && now - *it->second.finished >= retention) it = entries_.erase(it);
    else ++it;
  }
}

LiveTurns& live_turns() {
  static LiveTurns instance;
  return instance;
}

// ---------------------------------------------------------------------- arguments and failures

Json resolve_tool_arguments(std::string_view raw) {
  std::string s(raw);
  // Whitespace-only text counts as empty and gives {}.
  if (text::trim(s).empty()) return Json::object();
  if (auto v = parse_json(s)) {
    if (v->is_object()) return *v;
    // Valid JSON that is not an object is wrapped. For example, "[1,2]" gives {"_raw":[1,2]}.
    return Json{{"_raw", *v}};
  }
  // An argument text cut short usually lacks only its closing braces.
  long open = 0;
  bool in_string = false, escaped = false;
  // Counts unbalanced braces outside strings, honouring backslash escapes, so braces inside quoted
  // values are ignored.
  for (char c : s) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++open;
    } else if (c == '}') {
      --open;
    }
  }
  // Example: {"a":{"b":1 counts open=2, gets "}}" appended and parses. Surplus closing braces or a
  // missing quote or bracket fall through to the raw form. The upper bound limits how many braces
  // are appended.
  if (open > 0 && open < 1000) {
    if (auto v = parse_json(s + std::string(static_cast<size_t>(open), '}')); v && v->is_object()) return *v;
  }
  // The raw text is passed through UTF-8 sanitising before it goes into the JSON.
  return Json{{"_raw_args_str", text::sanitize_utf8(s)}};
}

std::string network_markdown() {
  return "> 🔌 **网络中断, 回答没写完**\n>\n> 已经写出来的内容是有效的. 网络恢复后点下面的 **[让 AI 继续]** 接着写完, "
         "不用重新提问.";
}
std::string service_markdown() {
  return "> ⚠️ **AI 服务异常** (不是网络问题)\n>\n> 请稍后重试. 持续出现请联系助教微信 **" + support_contact() + "**.";
}
std::string timeout_markdown() {
  return "> ⏳ **AI 响应超时** (不是网络问题)\n>\n> 已经写出来的内容是有效的. 点下面的 **[让 AI 继续]** 接着写, 或重新提问.";
}

FailureReport classify_failure(std::string_view type_name, std::string_view message, bool network) {
  FailureReport r;
  r.error = std::string(type_name) + ": " + std::string(message);
  // The network flag is checked first, so a network failure whose message contains a login phrase
  // still counts as network. Only network failures set truncated.
  if (network) {
    r.kind = "network";
    r.markdown = network_markdown();
    r.truncated = true;
  } else if (message.find("未登录或 Token 已过期") != std::string_view::npos ||
             message.find("请先登录") != std::string_view::npos) {
    r.kind = "service";
    r.markdown = "> 🔐 **登录已过期**, 请刷新页面重新登录.";
  } else {
    r.kind = "service";
    r.markdown = service_markdown();
  }
  return r;
}

FailureReport classify_failure(const std::exception& e) {
  if (const auto* m = dynamic_cast<const runtime::ModelError*>(&e))
    return classify_failure("ModelError", m->what(), m->network());
  if (dynamic_cast<const runtime::CloudSkillsLoadError*>(&e)) {
    // the skills fetch is an HTTP call too: a broken connection is a network failure
    std::string_view msg = e.what();
    // Only a message starting with this exact prefix counts as a network failure of the skills
    // fetch.
    return classify_failure("CloudSkillsLoadError", msg, msg.starts_with("拉 SKILL 失败 (网络)"));
  }
  // Any other exception is a service failure. The type check only chooses the label in the error
  // text.
  return classify_failure(dynamic_cast<const RuntimeError*>(&e) ? "RuntimeError" : "Exception", e.what(), false);
}

Json error_frame(const FailureReport& r) {
  return {{"error", r.error}, {"error_md", r.markdown}, {"error_kind", r.kind}, {"truncated", r.truncated}};
}

Json timeout_frame() {
  // A timeout always reports kind "service" and truncated true.
  return {{"error", "timeout"}, {"error_md", timeout_markdown()}, {"error_kind", "service"}, {"truncated", true}};
}

Json seed_from_session(const Json& messages) {
  Json kept = Json::array();
  if (!messages.is_array()) return kept;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    std::string role = json_string(m, "role");
    if (role != "user" && role != "assistant") continue;
    // Messages whose content is not a string, such as part arrays, are left out of the seed.
    if (!m.contains("content") || !m["content"].is_string()) continue;
    const std::string& content = m["content"].get_ref<const std::string&>();
    if (text::trim(content).empty() || is_error_answer(content)) continue;
    kept.push_back({{"role", role}, {"content", content}});
  }
  // Keeps the newest kSeedMessages in order. For example, 25 kept messages lose the first 5.
  if (kept.size() > kSeedMessages) kept = Json(std::vector<Json>(kept.end() - kSeedMessages, kept.end()));
  return kept;
}

// --------------------------------------------------------------------------------- TurnDriver

void TurnDriver::close_thinking() {
  // Idempotent: thinking_done is emitted once per thinking block, and a later reasoning piece
  // opens a new block.
  if (!thinking_) return;
  thinking_ = false;
  emit_(Json{{"thinking_done", true}});
  live([](Json& e) { e["thinking_done"] = true; });
}

TurnDriver::Call& TurnDriver::open(const std::string& id) {
  // Calls are looked up by a linear scan. Because calls_ is a deque, push_back keeps earlier Call
  // references valid, so a Call& held across further open() calls stays usable.
  for (auto& c : calls_)
    if (c.id == id) return c;
  calls_.push_back(Call{id, "", "", nullptr, false, nullptr});
  return calls_.back();
}

void TurnDriver::start_call(Call& c) {
  if (c.started) return;
  c.started = true;
  // Complete arguments from a finished tool_calls entry win over the streamed text. Otherwise the
  // text goes through the brace repair in resolve_tool_arguments.
  c.resolved = c.parsed.is_object() ? c.parsed : resolve_tool_arguments(c.args_text);
  if (c.name.empty())
    logger()->warn("[deepagents] WARN tool_call_start 缺 name (call_id={}), entry={}", c.id, c.args_text);
  emit_(Json{{"tool_call_start", {{"id", c.id}, {"name", c.name}, {"arguments", c.resolved}}}});
  live([&](Json& e) {
    e["tool_calls"].push_back(
        {{"id", c.id}, {"name", c.name}, {"args", c.resolved}, {"result", nullptr}, {"ok", true}, {"status", "running"}});
  });
  // start_order_ fixes the order of tool_calls in the stored assistant message.
  start_order_.push_back(c.id);
}

void TurnDriver::on_item(const Json& m) {
  if (!m.is_object()) return;
  std::string type = json_string(m, "type");
  if (type == "tool") on_tool(m);
  else on_model(m);
}

void TurnDriver::on_model(const Json& m) {
  // reasoning
  std::string reasoning;
  if (m.contains("reasoning_content") && m["reasoning_content"].is_string())
    reasoning = m["reasoning_content"].get<std::string>();
  std::vector<std::string> texts;
  if (m.contains("content")) {
    const Json& c = m["content"];
    if (c.is_string()) {
      if (!c.get_ref<const std::string&>().empty()) texts.push_back(c.get<std::string>());
    } else if (c.is_array()) {
      for (const auto& part : c) {
        if (!part.is_object()) continue;
        std::string pt = json_string(part, "type");
        // A reasoning part supplies its "text" field, or "reasoning" when "text" is absent.
        if (pt == "reasoning") reasoning += json_string(part, "text", json_string(part, "reasoning"));
        else if (pt == "text" && !json_string(part, "text").empty()) texts.push_back(json_string(part, "text"));
      }
    }
  }
  // Reasoning is emitted before the text pieces of the same item, and the first text piece then
  // closes the thinking block.
  if (!reasoning.empty()) {
    if (!thinking_) {
      thinking_ = true;
      emit_(Json{{"thinking_start", true}});
    }
    emit_(Json{{"thinking", reasoning}});
    live([&](Json& e) { e["thinking"].get_ref<std::string&>() += reasoning; });
  }
  for (const auto& piece : texts) {
    close_thinking();
    emit_(Json{{"text", piece}});
    answer_ += piece;
    live([&](Json& e) { e["assistant_text"].get_ref<std::string&>() += piece; });
  }

  // partial tool calls
  if (m.contains("tool_call_chunks") && m["tool_call_chunks"].is_array()) {
    for (const auto& f : m["tool_call_chunks"]) {
      if (!f.is_object()) continue;
      std::string id = json_string(f, "id");
      std::string name = json_string(f, "name");
      bool has_index = f.contains("index") && f["index"].is_number_integer();
      int index = has_index ? f["index"].get<int>() : 0;
      // A chunk with both id and index records the mapping, so later chunks that carry only the
      // index reach the same call. A chunk with an id but no index records nothing.
      if (!id.empty()) {
        if (has_index) id_by_index_[index] = id;
      } else {
        if (!has_index) continue;
        auto known = id_by_index_.find(index);
        // An index never seen with an id gets a generated "deep-" id. Later index-only chunks
        // reuse it.
        if (known == id_by_index_.end()) known = id_by_index_.emplace(index, "deep-" + hex_id(12)).first;
        id = known->second;
      }
      Call& c = open(id);
      if (c.name.empty()) c.name = name;
      c.args_text += json_string(f, "args");
      // A call starts as soon as its name is known and its accumulated argument text parses as
      // JSON. The parse result only gates the start; start_call re-resolves the text itself.
      if (!c.started && !c.name.empty() && !c.args_text.empty()) {
        if (auto v = parse_json(c.args_text)) {
          close_thinking();
          start_call(c);
        }
      }
    }
  }
  // complete tool calls
  if (m.contains("tool_calls") && m["tool_calls"].is_array()) {
    for (const auto& t : m["tool_calls"]) {
      std::string id = json_string(t, "id");
      if (id.empty()) continue;
      Call& c = open(id);
      if (c.name.empty()) c.name = json_string(t, "name");
      // An absent or empty args object does not start the call here. It waits for its tool message
      // or for finish_stream.
      if (t.contains("args") && t["args"].is_object() && !t["args"].empty()) {
        c.parsed = t["args"];
        if (!c.name.empty() && !c.started) {
          close_thinking();
          start_call(c);
        }
      }
    }
  }
}

void TurnDriver::on_tool(const Json& m) {
  std::string id = json_string(m, "tool_call_id");
  // A tool message without an id gets a fresh id that matches no earlier call, so it opens and
  // starts a new call of its own.
  if (id.empty()) id = "deep-" + hex_id(8);
  std::string name = json_string(m, "name");
  if (name.empty()) logger()->warn("[deepagents] WARN ToolMessage 缺 name (call_id={})", id);
  Call& c = open(id);
  if (c.name.empty()) c.name = name;
  if (!c.started) {
    close_thinking();
    start_call(c);
  }
  std::string content;
  if (m.contains("content")) content = m["content"].is_string() ? m["content"].get<std::string>() : dump_json(m["content"]);
  // The result is cut to kToolPreviewChars as measured by text::length, with a marker appended.
  // The same shortened text goes to the frame, the live entry and the stored tool message.
  std::string result = text::length(content) > kToolPreviewChars
                           ? text::truncate(content, kToolPreviewChars) + "...(truncated)"
                           : text::sanitize_utf8(content);
  // Only an explicit status of "error" marks the result as failed. A missing status counts as
  // success.
  bool ok = json_string(m, "status") != "error";
  live([&](Json& e) {
    for (auto& call : e["tool_calls"])
      if (call["id"] == c.id) {
        call["result"] = result;
        call["ok"] = ok;
        call["status"] = "done";
      }
  });
  emit_(Json{{"tool_call_done", {{"id", c.id}, {"name", c.name}, {"ok", ok}, {"result", result}}}});
  tool_messages_.push_back({{"role", "tool"}, {"tool_call_id", c.id}, {"name", c.name}, {"content", result}});
}

void TurnDriver::finish_stream() {
  // Calls whose arguments never parsed are started here with repaired or raw arguments, so each
  // opened call is announced before the turn ends.
  for (auto& c : calls_)
    if (!c.started) start_call(c);
  close_thinking();
}

Json TurnDriver::collected(const std::string& display_message) const {
  Json out = Json::array();
  out.push_back({{"role", "user"}, {"content", display_message}});
  Json assistant = {{"role", "assistant"}, {"content", answer_}};
  if (!start_order_.empty()) {
    Json calls = Json::array();
    for (const auto& id : start_order_) {
      // Each id is looked up in calls_, so the output follows start order rather than opening
      // order.
      for (const auto& c : calls_) {
        if (c.id != id) continue;
        if (c.name.empty())
          logger()->warn("[deepagents] WARN persisting tool_call with empty name (call_id={}), 下次轮 LLM 可能拒收", c.id);
        std::string args = "{}";
        try {
          // If dumping fails, the arguments stay "{}" so the stored message remains well-formed.
          args = dump_json(c.resolved);
        } catch (...) {
        }
        calls.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", args}}}});
      }
    }
    // tool_calls is added only when some call started. A turn with no tools stores a plain
    // assistant message.
    assistant["tool_calls"] = calls;
  }
  out.push_back(assistant);
  // Tool results follow the assistant message in the order their tool messages arrived.
  for (const auto& t : tool_messages_) out.push_back(t);
  return out;
}

}  // namespace kovra::agent
