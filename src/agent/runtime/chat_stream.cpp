/*
 * Turns a streamed chat completion into an assistant message in three stages. SseParser cuts
 * arbitrary byte chunks into event data, keeping an unfinished line and a trailing "\r" across
 * feed calls. parse_delta reads the first choice of each decoded chunk. StreamAccumulator
 * concatenates content, reasoning and tool-call fragments grouped by index, and message() emits
 * the final JSON.
 */
#include "agent/runtime/chat_stream.h"

namespace kovra::agent::runtime {

bool SseParser::feed(std::string_view bytes, const Sink& on_event) {
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '\n' && c != '\r') {
      pending_cr_ = false;
      continue;
    }
    // Trace: "data: a\r" ends one read and sets pending_cr_. When the next read starts with "\n",
    // it is skipped here instead of counting as a blank line that would end the event early.
    if (c == '\n' && pending_cr_ && i == start) {
      // the "\n" of a "\r\n" split across two reads
      pending_cr_ = false;
      start = i + 1;
      continue;
    }
    std::string_view piece = bytes.substr(start, i - start);
    bool keep_going;
    // A line split across reads is joined with its buffered start. line_ is emptied before
    // dispatch so the next line starts fresh.
    if (line_.empty()) {
      keep_going = line(piece, on_event);
    } else {
      line_.append(piece);
      std::string whole = std::move(line_);
      line_.clear();
      keep_going = line(whole, on_event);
    }
    if (c == '\r') {
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      else pending_cr_ = (i + 1 == bytes.size());
    } else {
      pending_cr_ = false;
    }
    start = i + 1;
    // On a stop, the rest of this chunk is dropped rather than buffered.
    if (!keep_going) return false;
  }
  // Bytes after the last line end wait in line_ for the next feed.
  if (start < bytes.size()) line_.append(bytes.substr(start));
  return true;
}

bool SseParser::line(std::string_view text, const Sink& on_event) {
  // A blank line ends the event. data_ is moved out and reset before the sink runs, and a blank
  // line with no data lines sends nothing.
  if (text.empty()) {
    if (!has_data_) return true;
    has_data_ = false;
    std::string data = std::move(data_);
    data_.clear();
    return on_event(data);
  }
  if (text.front() == ':') return true;  // comment / keep-alive
  auto colon = text.find(':');
  std::string_view field = text.substr(0, colon);
  if (field != "data") return true;
  // A bare "data" line with no colon adds an empty value. Only one leading space is removed, and
  // values join with "\n": "data: a" then "data:b" gives "a\nb".
  std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (has_data_) data_ += '\n';
  data_.append(value);
  has_data_ = true;
  return true;
}

namespace {
std::string str_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}
}  // namespace

std::optional<ChatDelta> parse_delta(const Json& chunk) {
  if (!chunk.is_object()) return std::nullopt;
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json& choice = (*choices)[0];
  if (!choice.is_object()) return std::nullopt;
  ChatDelta d;
  d.finish_reason = str_of(choice, "finish_reason");
  auto delta = choice.find("delta");
  // A choice without a delta object still returns its finish_reason.
  if (delta == choice.end() || !delta->is_object()) return d;
  d.content = str_of(*delta, "content");
  d.reasoning = str_of(*delta, "reasoning_content");
  if (d.reasoning.empty()) d.reasoning = str_of(*delta, "reasoning");
  auto calls = delta->find("tool_calls");
  if (calls != delta->end() && calls->is_array()) {
    int position = 0;
    for (const auto& call : *calls) {
      if (!call.is_object()) continue;
      ToolCallFragment f;
      auto idx = call.find("index");
      // Without an integer index, the fragment's position among the object entries is used: the
      // second call object gets index 1.
      f.index = (idx != call.end() && idx->is_number_integer()) ? idx->get<int>() : position;
      f.id = str_of(call, "id");
      auto fn = call.find("function");
      if (fn != call.end() && fn->is_object()) {
        f.name = str_of(*fn, "name");
        f.args = str_of(*fn, "arguments");
      }
      d.tool_calls.push_back(std::move(f));
      ++position;
    }
  }
  return d;
}

void StreamAccumulator::add(const ChatDelta& delta) {
  content_ += delta.content;
  reasoning_ += delta.reasoning;
  if (!delta.finish_reason.empty()) finish_reason_ = delta.finish_reason;
  for (const auto& f : delta.tool_calls) {
    AccumulatedToolCall* call = nullptr;
    for (auto& c : calls_)
      if (c.index == f.index) call = &c;
    // A new index opens a call at the end, keeping first-appearance order. The id kept is the
    // first non-empty one seen.
    if (!call) {
      calls_.push_back({f.index, {}, {}, {}});
      call = &calls_.back();
    }
    if (call->id.empty()) call->id = f.id;
    // Some providers repeat the whole name on every fragment, others split it.
    if (call->name.empty()) call->name = f.name;
    else if (!f.name.empty() && f.name != call->name) call->name += f.name;
    // Arguments always concatenate: fragments "{\"a\"" and ":1}" give "{\"a\":1}".
    call->args += f.args;
  }
}

Json StreamAccumulator::message(const std::function<std::string()>& make_id) const {
  // Content is always present, even as "". make_id runs once for each id-less call.
  Json m = {{"role", "assistant"}, {"content", content_}};
  if (!reasoning_.empty()) m["reasoning_content"] = reasoning_;
  if (!calls_.empty()) {
    Json calls = Json::array();
    for (const auto& c : calls_) {
      calls.push_back({{"id", c.id.empty() ? make_id() : c.id},
                       {"type", "function"},
                       {"function", {{"name", c.name}, {"arguments", c.args}}}});
    }
    m["tool_calls"] = std::move(calls);
  }
  return m;
}

}  // namespace kovra::agent::runtime
