#include "plans/signal_archive.h"

#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "plans/plan_md_io.h"

#include <charconv>
#include <filesystem>
#include <vector>

namespace kovra::plans {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("signal_archive"); }

// One line of the file by byte offsets: [begin, end) is the text without its line break (a
// "\r" before the "\n" is left out too), so a line can be replaced and the rest kept byte for byte.
struct LineSpan {
  size_t begin = 0, end = 0;
};

std::vector<LineSpan> line_spans(std::string_view text) {
  std::vector<LineSpan> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t stop = nl == std::string_view::npos ? text.size() : nl;
    size_t end = stop;
    if (end > start && text[end - 1] == '\r') --end;
    out.push_back({start, end});
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string_view line_at(std::string_view text, const LineSpan& s) {
  return text.substr(s.begin, s.end - s.begin);
}

// Line indices [first, last) of the section body: after the anchor line, up to the next "## "
// line or "---" line. Nothing when there is no anchor.
std::optional<std::pair<size_t, size_t>> body_range(std::string_view text,
                                                    const std::vector<LineSpan>& lines) {
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    std::string_view l = line_at(text, lines[i]);
    if (l.find("<!-- pending-signals:") == std::string_view::npos) continue;  // skip the cheap way
    if (text::trim(l).starts_with("<!-- pending-signals:")) break;
  }
  if (i == lines.size()) return std::nullopt;
  size_t first = i + 1, last = first;
  while (last < lines.size()) {
    std::string_view l = line_at(text, lines[last]);
    if (l.starts_with("## ") || l == "---") break;
    ++last;
  }
  return std::make_pair(first, last);
}

const Regex& item_regex() {
  static const Regex kItem(
      R"(^- \[([ xX])\] \*\*([0-9]{2}:[0-9]{2}) · (.+?)\*\* · 建议\*\*(.+?)\*\* @ ¥([0-9.]+))"
      R"((?: \(约 ([0-9]+) 股\))?(?: · 理由: (.*?))?(?:\s+·\s+(.*))?$)");
  return kItem;
}

std::optional<std::string> identifier_of(std::string_view line) {
  static const Regex kId(R"(^\s*<!-- ps-id: (\S+) -->\s*$)");
  if (line.find("ps-id") == std::string_view::npos) return std::nullopt;
  auto m = kId.full_match(line);
  if (!m) return std::nullopt;
  return m->str(1);
}

std::optional<std::string> day_of(std::string_view line) {
  static const Regex kDay(R"(^### ([0-9]{4}-[0-9]{2}-[0-9]{2})\s*$)");
  if (!line.starts_with("### ")) return std::nullopt;
  auto m = kDay.full_match(line);
  if (!m) return std::nullopt;
  return m->str(1);
}

std::string without_dots(std::string_view s) { return text::replace_all(std::string(s), "·", ""); }

std::string label_key(std::string_view cell) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"模拟", "sim"}, {"实盘", "live"}, {"实盘·提示", "live_advise"}};
  for (const auto& [label, key] : kLabels)
    if (cell == label) return key;
  const std::string bare = without_dots(cell);
  for (const auto& [label, key] : kLabels)
    if (bare == without_dots(label)) return key;
  return {};
}

// The parsed item of an item line (trimmed), without its identifier; nothing when the line is
// not an item line.
std::optional<Json> parse_item_line(std::string_view raw, const std::string& day) {
  std::string line = text::trim(raw);
  if (!line.starts_with("- [")) return std::nullopt;
  auto m = item_regex().full_match(line);
  if (!m) return std::nullopt;

  const std::string source = m->str(3);
  const std::string cell = text::trim(source);
  std::string strategy_key, signal_source = label_key(cell);
  if (signal_source.empty()) {
    size_t dot = cell.find("·");
    strategy_key = text::trim(std::string_view(cell).substr(0, dot));
    if (dot != std::string::npos) signal_source = label_key(text::trim(std::string_view(cell).substr(dot + 2)));
  }

  const std::string action = m->str(4);
  Json item = Json::object();
  item["ps_id"] = "";
  item["state"] = m->str(1) == " " ? "pending" : "done";
  item["event_date"] = day;
  item["time"] = m->str(2);
  item["source"] = source;
  item["strategy_key"] = strategy_key;
  item["signal_source"] = signal_source;
  item["action"] = action;
  item["side"] = action == "买入" ? "buy" : action == "卖出" ? "sell" : "hold";
  item["price"] = parse_decimal(m->str(5)).value_or(0.0);
  item["quantity"] = nullptr;
  if (m->matched(6)) {
    const std::string q = m->str(6);
    long long qty = 0;
    auto [ptr, ec] = std::from_chars(q.data(), q.data() + q.size(), qty);
    if (ec == std::errc() && ptr == q.data() + q.size()) item["quantity"] = qty;
  }
  item["reason"] = text::trim(m->str(7));
  item["suffix"] = text::trim(m->str(8));
  return item;
}

std::optional<Json> find_item(const Json& items, std::string_view ps_id) {
  for (const auto& item : items)
    if (json_string(item, "ps_id") == ps_id) return item;
  return std::nullopt;
}

std::optional<fs::path> signal_plan_path(std::string_view stock_code, std::string_view stock_name) {
  std::string code = text::to_upper_ascii(text::trim(stock_code));
  if (code.empty()) return std::nullopt;
  return plan_file_path(code, stock_name);
}

// The plan file's text; nothing when it is missing (quietly) or unreadable (logged).
std::optional<std::string> read_signal_plan(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto content = read_file(path);
  if (!content) logger()->warn("[signal_archive] 读 {} 失败", path.string());
  return content;
}

}  // namespace

Json parse_pending_signals_text(std::string_view plan_text, bool include_done) {
  Json items = Json::array();
  const auto lines = line_spans(plan_text);
  auto range = body_range(plan_text, lines);
  if (!range) return items;
  std::string day;
  std::optional<Json> awaiting;  // the item line still waiting for its identifier line
  for (size_t i = range->first; i < range->second; ++i) {
    std::string_view line = line_at(plan_text, lines[i]);
    if (auto d = day_of(line)) {
      day = *d;
      awaiting.reset();
      continue;
    }
    if (auto item = parse_item_line(line, day)) {
      awaiting = (*item)["state"] == "done" && !include_done ? std::nullopt : std::move(item);
      continue;
    }
    if (auto id = identifier_of(line)) {
      if (awaiting) {
        (*awaiting)["ps_id"] = *id;
        items.push_back(std::move(*awaiting));
        awaiting.reset();
      }
    }
  }
  return items;
}

Json parse_pending_signals(std::string_view stock_code, std::string_view stock_name, bool include_done) {
  auto path = signal_plan_path(stock_code, stock_name);
  if (!path) return Json::array();
  auto content = read_signal_plan(*path);
  if (!content) return Json::array();
  return parse_pending_signals_text(*content, include_done);
}

std::optional<MarkEdit> mark_pending_signal_text(std::string_view plan_text, std::string_view ps_id,
                                                 std::string_view note) {
  if (ps_id.empty()) return std::nullopt;
  const auto lines = line_spans(plan_text);
  auto range = body_range(plan_text, lines);
  if (!range) return std::nullopt;

  size_t id_line = range->second;
  for (size_t i = range->first; i < range->second; ++i) {
    auto id = identifier_of(line_at(plan_text, lines[i]));
    if (id && *id == ps_id) {
      id_line = i;
      break;
    }
  }
  if (id_line == range->second) return std::nullopt;

  // The item line is the nearest non-blank line above the identifier. Anything else there
  // (a day heading, the anchor, free text) would be damaged by the edit, so it is no match.
  size_t item_line = id_line;
  while (item_line > range->first && text::trim(line_at(plan_text, lines[item_line - 1])).empty())
    --item_line;
  if (item_line == range->first) return std::nullopt;
  --item_line;
  const std::string_view line = line_at(plan_text, lines[item_line]);
  auto item = parse_item_line(line, "");
  if (!item) return std::nullopt;

  // Handled or not is decided by the checkbox itself: a reason that quotes "- [x]" must not make
  // an open item look handled (it could then be accepted again and again).
  if ((*item)["state"] == "done") return MarkEdit{false, std::string(plan_text)};

  std::string edited(line);
  size_t box = edited.find("- [ ]");
  if (box == std::string::npos) return std::nullopt;
  edited.replace(box, 5, "- [x]");
  if (!note.empty()) {
    while (!edited.empty() && (edited.back() == ' ' || edited.back() == '\t')) edited.pop_back();
    // A line break in the note would split the item and add lines to the plan.
    std::string one_line = text::replace_all(text::replace_all(std::string(note), "\r", " "), "\n", " ");
    edited += "  · " + one_line;
  }
  std::string out;
  out.reserve(plan_text.size() + edited.size());
  out.append(plan_text.substr(0, lines[item_line].begin));
  out += edited;
  out.append(plan_text.substr(lines[item_line].end));
  return MarkEdit{true, std::move(out)};
}

std::optional<Json> mark_pending_signal(std::string_view stock_code, std::string_view stock_name,
                                        std::string_view ps_id, std::string_view new_status,
                                        std::string_view note) {
  auto path = signal_plan_path(stock_code, stock_name);
  if (!path) return std::nullopt;
  auto content = read_signal_plan(*path);
  if (!content) return std::nullopt;
  auto edit = mark_pending_signal_text(*content, ps_id, note);
  if (!edit) return std::nullopt;
  if (edit->changed) {
    if (Status written = file_system().write_atomic(*path, edit->text); !written.ok()) {
      logger()->warn("[signal_archive] 写 {} 失败 ({} {}): {}", path->string(), ps_id, new_status,
                     written.error().describe());
      return std::nullopt;
    }
  }
  return find_item(parse_pending_signals_text(edit->text, true), ps_id);
}

}  // namespace kovra::plans
