/*
 * Parses the plan markdown into structured JSON and checks its required structure. Text is split
 * into lines, and H2 headings split those lines into sections. The current-advice, position, exit
 * and add sections each have their own parser, and scenarios come from the H3 category and H4
 * label headings inside exit and add. Trigger and action phrases become typed objects through
 * ordered patterns, where the first match wins. Lint and the attach handler call first_section,
 * is_target_range_line, parse_plan_md and validate_plan_md_text. The only state is static tables;
 * parse_plan_md reads the clock once to stamp scenario ids.
 */
#include "plans/plan_markdown.h"

#include "core/clock.h"
#include "core/regex.h"
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>

namespace kovra::plans {

namespace {

using text::trim;

// Trimming without copying: whole plan texts and theses can run to thousands of lines, and
// text::trim decodes the entire text into a code-point vector first. The single character at
// [i, i + n) is judged by text::trim itself, so both agree on what white space is.
size_t char_len(unsigned char lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1; }

bool space_at(std::string_view s, size_t i, size_t n) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // ASCII white space is judged here directly: the space, tab through carriage return, and
  // 0x1C-0x1F. Anything multi-byte goes to text::trim.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return text::trim(s.substr(i, n)).empty();
}

std::string_view trim_view(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    // The step is clamped to the bytes left, so a truncated multi-byte sequence at the end cannot
    // carry the index past the string.
    size_t n = std::min(char_len(static_cast<unsigned char>(s[b])), s.size() - b);
    if (!space_at(s, b, n)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    if (!space_at(s, start, e - start)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Section keys of the known H2 anchors; anything else is an unknown section.
enum class Section { none, action, position, exit, add, thesis, summary };

// Only exact anchor text matches; any other H2 gives none, and parse_plan_md drops the lines under
// it.
Section section_of(std::string_view anchor) {
  static const std::map<std::string, Section, std::less<>> kAnchors = {
      {"当前操作建议", Section::action}, {"仓位计划", Section::position},
      {"出场计划", Section::exit},       {"加仓计划", Section::add},
      {"判断逻辑", Section::thesis},     {"摘要", Section::summary},
  };
  auto it = kAnchors.find(anchor);
  return it == kAnchors.end() ? Section::none : it->second;
}

std::string rstrip(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(0, e));
}

// A Markdown heading of level 1-4 at the very start of the line: the hashes, then the end of
// the line or at least one blank. Trailing blanks are ignored.
struct Heading {
  int level = 0;
  std::string text;
};

std::optional<Heading> heading_of(std::string_view raw) {
  std::string line = rstrip(raw);
  size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  if (n == 0 || n > 4) return std::nullopt;
  // Examples: "### 止损" gives level 3; "##" alone gives level 2 with empty text; "#abc" and "#####"
  // give nothing.
  if (n < line.size() && line[n] != ' ' && line[n] != '\t') return std::nullopt;
  return Heading{static_cast<int>(n), trim(std::string_view(line).substr(n))};
}

// Fast rejection before running the meta pattern on every line.
bool has_meta_comment(std::string_view line) { return line.find("<!--") != std::string_view::npos; }

// Meta keys of the first meta comment in the line; empty when none or no key in it.
std::vector<std::pair<std::string, std::string>> meta_pairs(std::string_view line) {
  // The payload cannot contain '>', so "<!-- meta: intent=hold status=closed -->" gives two pairs,
  // while a token without '=' is skipped.
  static const Regex kMeta(R"(<!--\s*meta:([^>]*)-->)");
  static const Regex kToken(R"(\S+)");
  std::vector<std::pair<std::string, std::string>> out;
  if (!has_meta_comment(line)) return out;
  auto m = kMeta.search(line);
  if (!m) return out;
  std::string payload = m->str(1);
  for (const auto& tok : kToken.find_all(payload)) {
    std::string t = tok.str();
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    out.emplace_back(trim(std::string_view(t).substr(0, eq)), trim(std::string_view(t).substr(eq + 1)));
  }
  return out;
}

// ---- current advice ------------------------------------------------------------------------

std::optional<std::string> stance_of(std::string_view label) {
  // Takes a known Chinese label or one of the five English words in any case; anything else gives
  // nothing.
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"继续持有", "hold"}, {"加仓", "add"}, {"减仓", "reduce"}, {"清仓", "exit"}, {"继续观察", "watch"}};
  if (auto it = kLabels.find(label); it != kLabels.end()) return it->second;
  std::string lower = text::to_lower_ascii(label);
  if (lower == "hold" || lower == "add" || lower == "reduce" || lower == "exit" || lower == "watch")
    return lower;
  return std::nullopt;
}

std::optional<Json> parse_current_action(const std::vector<std::string>& lines) {
  // The headline is whatever follows a dash of any kind after the bold label, so "**加仓** — 回踩均线"
  // gives stance "add" and headline "回踩均线".
  static const Regex kBold(R"(^\*\*(.+?)\*\*\s*(?:[—–-]\s*(.*))?$)");
  static const Regex kReason(R"(^理由\s*[:：](.*)$)");
  std::optional<std::string> stance;
  std::string headline, reason;
  bool headline_pending = false;  // a stance was set by a bold line that carried no headline
  for (const auto& raw : lines) {
    std::string s = trim(raw);
    if (s.empty() || s.starts_with("*(")) continue;
    // Bold lines are tried only until a stance is known. A bold line with an unknown label still
    // sets the headline, and a later bold line may still set the stance and replace it.
    if (!stance) {
      if (auto m = kBold.full_match(s)) {
        stance = stance_of(trim(m->str(1)));
        headline = trim(m->str(2));
        // A known stance with no text after the bold label takes the next line that is not a
        // reason line as its headline.
        headline_pending = stance && headline.empty();
        continue;
      }
    }
    // A repeated reason line replaces the earlier one, so the last one counts.
    if (auto m = kReason.full_match(s)) {
      reason = trim(m->str(1));
      continue;
    }
    if (headline_pending) {
      headline = s;
      headline_pending = false;
    }
  }
  // Returns nothing only when the section gave no stance, headline or reason; otherwise a missing
  // stance becomes "watch".
  if (!stance && headline.empty() && reason.empty()) return std::nullopt;
  Json out = Json::object();
  out["stance"] = stance.value_or("watch");
  out["headline"] = headline;
  out["reason"] = reason;
  return out;
}

// ---- position ------------------------------------------------------------------------------

const Regex& target_range_regex() {
  // Three forms: a range "5% ~ 10%", a one-sided "<= 30%" or ">= 20%", and a single "8%". [0-9.]+
  // also matches text like "1.2.3", which parse_decimal later rejects.
  static const Regex kRange(
      R"(^-\s*目标区间\s*[:：]\s*(?:([0-9.]+)\s*%\s*[~\-—]\s*([0-9.]+)\s*%|(<=|>=)\s*([0-9.]+)\s*%|([0-9.]+)\s*%)\s*$)");
  return kRange;
}

std::string source_key(const std::string& label) {
  static const std::map<std::string, std::string, std::less<>> kSources = {
      {"AI 建议", "ai"},          {"AI建议", "ai"},         {"ai", "ai"},
      {"用户拍板", "user"},       {"手动设置", "user"},     {"user", "user"},
      {"Brune 风控", "risk_config"}, {"Brune风控", "risk_config"}, {"risk_config", "risk_config"}};
  auto it = kSources.find(label);
  // Unknown labels pass through unchanged as the source value.
  return it == kSources.end() ? label : it->second;
}

std::optional<Json> parse_position(const std::vector<std::string>& lines) {
  static const Regex kSource(R"(^-\s*来源\s*[:：]\s*(.+?)\s*$)");
  std::optional<double> lo, hi;
  std::optional<std::string> source;
  for (const auto& raw : lines) {
    std::string s = trim(raw);
    if (s.empty() || s[0] != '-') continue;
    // Later range lines overwrite earlier ones, but a one-sided line sets only its own bound. "5%
    // ~ 10%" followed by "<= 30%" therefore gives 0.05 and 0.30.
    if (auto m = target_range_regex().full_match(s)) {
      if (m->matched(1)) {
        auto a = parse_decimal(m->str(1)), b = parse_decimal(m->str(2));
        if (!a || !b) continue;  // a number that does not convert: the line does not count
        lo = *a / 100.0;
        hi = *b / 100.0;
      } else if (m->matched(3)) {
        auto v = parse_decimal(m->str(4));
        if (!v) continue;
        (m->str(3) == "<=" ? hi : lo) = *v / 100.0;
      } else {
        auto v = parse_decimal(m->str(5));
        if (!v) continue;
        // A single value sets both bounds: "8%" gives 0.08 and 0.08.
        lo = hi = *v / 100.0;
      }
      continue;
    }
    if (auto m = kSource.full_match(s)) source = source_key(m->str(1));
  }
  if (!lo && !hi && !source) return std::nullopt;
  Json out = Json::object();
  out["target_min_pct"] = lo ? Json(*lo) : Json(nullptr);
  out["target_max_pct"] = hi ? Json(*hi) : Json(nullptr);
  // A range with no source line reports "ai".
  out["source"] = source.value_or("ai");
  return out;
}

// ---- scenarios -----------------------------------------------------------------------------

std::optional<std::string> category_of(Section section, std::string_view label) {
  static const std::map<std::string, std::string, std::less<>> kExit = {
      {"止盈", "exit_take"}, {"止损", "exit_stop"}, {"其它", "other"}, {"其他", "other"}, {"通知", "other"}};
  static const std::map<std::string, std::string, std::less<>> kAdd = {
      {"跌补", "add_dip"}, {"跌补加仓", "add_dip"}, {"突破", "add_breakout"}, {"突破加仓", "add_breakout"}};
  // Any section other than exit uses the add table; unknown H3 text gives nothing, which drops
  // every H4 beneath it.
  const auto& table = section == Section::exit ? kExit : kAdd;
  auto it = table.find(label);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Any string hash reduced to 0-9999: the number only makes ids of one parse differ by label.
unsigned label_hash(std::string_view label) {
  uint32_t h = 2166136261u;
  for (unsigned char c : label) {
    h ^= c;
    h *= 16777619u;
  }
  return h % 10000;
}

struct ScenarioDraft {
  std::string label;
  std::string category;
  std::string trigger, action, note;
  std::vector<std::string> free_text;
  bool enabled = true;
  std::optional<std::string> fired_at;
};

Json finish_scenario(const ScenarioDraft& d, long long stamp_ms) {
  Json s = Json::object();
  std::string label = d.label.empty() ? "未命名场景" : d.label;
  // Ids take the form "s_<milliseconds>_<0-9999>". One parse uses one timestamp, so ids within it
  // differ only through the label hash.
  s["id"] = "s_" + std::to_string(stamp_ms) + "_" + std::to_string(label_hash(label));
  s["label"] = label;
  s["category"] = d.category;
  s["trigger"] = parse_trigger(d.trigger);
  s["action"] = parse_action(d.action);
  // A 说明 bullet wins over the loose lines, which are otherwise joined with spaces.
  s["note"] = !d.note.empty() ? d.note : text::join(d.free_text, " ");
  s["enabled"] = d.enabled;
  s["fired_at"] = d.fired_at ? Json(*d.fired_at) : Json(nullptr);
  return s;
}

void parse_scenarios(Section section, const std::vector<std::string>& lines, long long stamp_ms,
                     Json& out) {
  static const Regex kBullet(R"(^-\s*(触发|动作|说明)\s*[:：]\s*(.+?)\s*$)");
  static const Regex kDisabled(R"(^-\s*\*\(\s*已禁用\s*\)\*$)");
  static const Regex kFired(R"(^-\s*\*已触发于\s+(.+?)\s*\*$)");
  std::optional<std::string> category;  // of the current H3; nothing before any or when unknown
  std::optional<ScenarioDraft> current;  // nothing while outside a kept H4
  // Closes the open draft. Every H3 or H4 and the end of the section call it, so a scenario ends
  // at the next heading of either level.
  auto flush = [&] {
    if (current) out.push_back(finish_scenario(*current, stamp_ms));
    current.reset();
  };
  for (const auto& raw : lines) {
    if (auto h = heading_of(raw); h && (h->level == 3 || h->level == 4)) {
      flush();
      if (h->level == 3) {
        category = category_of(section, h->text);
      } else if (category) {
        current = ScenarioDraft{};
        current->label = h->text;
        current->category = *category;
      }
      continue;
    }
    if (!current) continue;  // text before the first H4, or under a dropped H4
    std::string s = trim(raw);
    if (s.empty()) continue;
    if (s[0] == '-') {
      if (auto m = kBullet.full_match(s)) {
        std::string key = m->str(1), value = m->str(2);
        // A repeated key in one scenario replaces the earlier value.
        if (key == "触发") current->trigger = value;
        else if (key == "动作") current->action = value;
        else current->note = value;
        continue;
      }
      if (kDisabled.full_match(s)) {
        current->enabled = false;
        continue;
      }
      if (auto m = kFired.full_match(s)) {
        current->fired_at = trim(m->str(1));
        continue;
      }
    }
    // Bullets matching none of the known forms are kept as loose text, along with plain lines.
    current->free_text.push_back(s);
  }
  flush();
}

// ---- trigger and action phrases ------------------------------------------------------------

// A price reference: "MA<digits>", "cost"/"成本" or a number.
std::optional<Json> reference_value(const std::string& ref) {
  // "ma20" becomes "MA20". "cost" in any case and "成本" both become "cost". A decimal becomes a
  // number. Text like "1.2.3" gives nothing, and the caller then tries its next pattern.
  std::string upper = text::to_upper_ascii(ref);
  if (upper.starts_with("MA")) return Json(upper);
  if (upper == "COST" || ref == "成本") return Json("cost");
  if (auto v = parse_decimal(ref)) return Json(*v);
  return std::nullopt;
}

Json typed(const char* type) {
  Json j = Json::object();
  j["type"] = type;
  return j;
}

// An amount ("500 股" or "50%") into qty / volume_pct; left out when it does not convert.
void add_amount(Json& action, const RegexMatch& m, size_t num_group, size_t unit_group) {
  if (!m.matched(num_group)) return;
  auto v = parse_decimal(m.str(num_group));
  if (!v) return;
  // A share count is truncated to an integer. A percent is kept as written, so "50%" gives
  // volume_pct 50, not 0.5.
  if (m.str(unit_group) == "股") {
    // The limit keeps the conversion to long long within its range, whose maximum is about
    // 9.22e18.
    if (*v >= 9.2e18) return;  // beyond a share count anyone holds; leave it out
    action["qty"] = static_cast<long long>(*v);
  } else {
    action["volume_pct"] = *v;
  }
}

}  // namespace

bool is_blank(std::string_view text) { return trim_view(text).empty(); }

std::optional<double> parse_decimal(std::string_view s) {
  // Only digits and at most one '.' are allowed, with at least one digit, so "-5", "1e3", " 5",
  // "1.2.3" and "" all give nothing. Out-of-range or non-finite results are rejected as well.
  int digits = 0, points = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') ++digits;
    else if (c == '.') ++points;
    else return std::nullopt;
  }
  if (digits == 0 || points > 1) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::vector<std::string> plan_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    // One trailing CR per line is dropped, so CRLF text splits the same as LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    // A final newline adds no empty last line; "a\n\nb" gives "a", "", "b", and "" gives no lines.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<PlanTitle> parse_title_line(std::string_view line) {
  if (!line.starts_with("#") || line.starts_with("##")) return std::nullopt;
  // The name is everything before the last parenthesised group and the code is inside it, ending
  // in one of the listed separators and 交易计划: "# Foo (AB12) · 交易计划" matches. H2 and deeper lines
  // are rejected before the pattern runs.
  static const Regex kTitle(R"(^#[ \t]+(.+?)\s*\(([^()]+)\)\s*(?:·|•|・|-)\s*交易计划\s*$)");
  auto m = kTitle.full_match(line);
  if (!m) return std::nullopt;
  return PlanTitle{trim(m->str(1)), trim(m->str(2))};
}

std::optional<std::string> h2_anchor(std::string_view line) {
  if (!line.starts_with("##")) return std::nullopt;
  auto h = heading_of(line);
  // "###" passes the prefix test but fails the level check.
  if (!h || h->level != 2) return std::nullopt;
  return h->text;
}

std::optional<std::string> first_section(std::string_view text, std::string_view anchor) {
  std::vector<std::string> body;
  bool inside = false;
  for (const auto& line : plan_lines(text)) {
    auto a = h2_anchor(line);
    if (inside) {
      if (a) break;
      body.push_back(line);
    } else if (a && *a == anchor) {
      inside = true;
    }
  }
  if (!inside) return std::nullopt;
  return text::join(body, "\n");
}

bool is_target_range_line(std::string_view line) {
  // The line is trimmed before the full match, so indented range lines count.
  return target_range_regex().full_match(trim(line)).has_value();
}

Json parse_trigger(std::string_view text) {
  static const Regex kAbove(
      R"((?:(?:价格|收盘价)\s*(?:>=|≥|>|大于等于|大于|高于)|突破)\s*(MA[0-9]+|cost|成本|[0-9.]+)\s*(?:元)?)",
      Regex::caseless);
  static const Regex kBelow(
      R"((?:(?:价格|收盘价)\s*(?:<=|≤|<|小于等于|小于|低于)|跌破)\s*(MA[0-9]+|cost|成本|[0-9.]+)\s*(?:元)?)",
      Regex::caseless);
  static const Regex kProfit(R"(浮盈\s*(?:>=|≥|大于等于|大于|高于)\s*([0-9.]+)\s*%)");
  static const Regex kLoss(R"(浮亏\s*(?:>=|≥|大于等于|大于|高于)\s*([0-9.]+)\s*%)");
  static const Regex kAtr(R"(ATR\s*(?:跟踪)?\s*止损\s*\(?\s*k\s*=\s*([0-9.]+)\s*\)?)", Regex::caseless);
  static const Regex kTime(R"(时间到达\s*([0-9:]+))");
  static const Regex kNews(R"(命中利空关键词)");
  static const Regex kManual(R"(人工监控|仅手动触发|手动触发)");

  if (trim_view(text).empty()) return typed("manual");
  // Order decides: rising prices, then falling prices, profit, loss, ATR, time, news. The first
  // pattern that matches with a value that converts wins. "价格 >= 250 元" gives price_above 250, and
  // "跌破 MA20" gives price_below "MA20".
  if (auto m = kAbove.search(text)) {
    if (auto v = reference_value(m->str(1))) {
      Json t = typed("price_above");
      t["value"] = *v;
      return t;
    }
  }
  if (auto m = kBelow.search(text)) {
    if (auto v = reference_value(m->str(1))) {
      Json t = typed("price_below");
      t["value"] = *v;
      return t;
    }
  }
  if (auto m = kProfit.search(text)) {
    if (auto v = parse_decimal(m->str(1))) {
      Json t = typed("profit_above");
      // Percent triggers are stored as fractions: "浮盈 >= 15%" gives profit_above 0.15.
      t["value"] = *v / 100.0;
      return t;
    }
  }
  if (auto m = kLoss.search(text)) {
    if (auto v = parse_decimal(m->str(1))) {
      Json t = typed("loss_below");
      t["value"] = *v / 100.0;
      return t;
    }
  }
  if (auto m = kAtr.search(text)) {
    if (auto v = parse_decimal(m->str(1))) {
      Json t = typed("atr_stop");
      t["k"] = *v;
      return t;
    }
  }
  if (auto m = kTime.search(text)) {
    Json t = typed("time_after");
    t["value"] = m->str(1);
    return t;
  }
  if (kNews.matches(text)) return typed("news_keyword");
  if (kManual.matches(text)) return typed("manual");
  // Text matching nothing falls back to manual, the same as an explicit manual phrase.
  return typed("manual");
}

Json parse_action(std::string_view text) {
  static const Regex kBuyLimit(R"(限价买入\s*(?:([0-9.]+)\s*(股|%))?\s*(?:@\s*([0-9.]+)\s*(?:元)?)?)");
  static const Regex kBuyMarket(R"(市价买入\s*(?:([0-9.]+)\s*(股|%))?)");
  static const Regex kSellLimit(R"(限价卖出\s*(?:([0-9.]+)\s*(股|%))?\s*(?:@\s*([0-9.]+)\s*(?:元)?)?)");
  static const Regex kSellMarket(R"(市价卖出\s*(?:([0-9.]+)\s*(股|%))?)");
  static const Regex kNotify(R"(只提醒|人工监控.*?notify|notify)", Regex::caseless);
  static const Regex kPause(R"(暂停计划|暂停整个计划)");

  if (trim_view(text).empty()) return typed("notify");
  struct Order {
    const Regex* re;
    const char* type;
    bool priced;
  };
  static const Order kOrders[] = {{&kBuyLimit, "buy_limit", true},
                                  {&kBuyMarket, "buy_market", false},
                                  {&kSellLimit, "sell_limit", true},
                                  {&kSellMarket, "sell_market", false}};
  // Buy orders are tried before sell orders, limit before market, and the first found wins. "限价卖出
  // 50% @ 260 元" gives sell_limit with volume_pct 50 and price 260; "市价卖出 100%" gives sell_market
  // with volume_pct 100.
  for (const auto& o : kOrders) {
    auto m = o.re->search(text);
    if (!m) continue;
    Json a = typed(o.type);
    add_amount(a, *m, 1, 2);
    if (o.priced && m->matched(3))
      if (auto p = parse_decimal(m->str(3))) a["price"] = *p;
    return a;
  }
  // Notify is tested before pause, so text matching both gives notify; text matching neither also
  // gives notify.
  if (kNotify.matches(text)) return typed("notify");
  if (kPause.matches(text)) return typed("pause");
  return typed("notify");
}

Json parse_plan_md(std::string_view text) {
  // Blank text gives an empty object with none of the plan keys.
  if (trim_view(text).empty()) return Json::object();
  const auto lines = plan_lines(text);

  std::optional<PlanTitle> title;
  std::vector<std::pair<std::string, std::string>> meta;
  bool meta_found = false;
  // Title and meta come from the first lines that carry them, anywhere in the text; the scan stops
  // once both are found.
  for (const auto& line : lines) {
    if (!title) title = parse_title_line(line);
    if (!meta_found) {
      meta = meta_pairs(line);
      meta_found = !meta.empty();
    }
    if (title && meta_found) break;
  }

  std::map<Section, std::vector<std::string>> sections;
  Section current = Section::none;
  // Lines before the first H2, and under unknown H2s, are dropped. A repeated known anchor appends
  // to the same section.
  for (const auto& line : lines) {
    if (auto anchor = h2_anchor(line)) {
      current = section_of(*anchor);
      continue;
    }
    if (current != Section::none) sections[current].push_back(line);
  }

  auto meta_value = [&](std::string_view key, const char* fallback) {
    std::string value;
    for (const auto& [k, v] : meta)
      if (k == key) value = v;  // a repeated key: the last one counts
    // An absent or empty value takes the default.
    return value.empty() ? std::string(fallback) : value;
  };

  Json summary = Json::object();
  if (auto a = parse_current_action(sections[Section::action])) summary["current_action"] = *a;
  if (auto p = parse_position(sections[Section::position])) summary["position"] = *p;

  const long long stamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 clock::now().time_since_epoch())
                                 .count();
  Json scenarios = Json::array();
  parse_scenarios(Section::exit, sections[Section::exit], stamp_ms, scenarios);
  parse_scenarios(Section::add, sections[Section::add], stamp_ms, scenarios);

  // The thesis may be most of a long plan: build it once and move it, without extra copies.
  std::string thesis;
  {
    const auto& body = sections[Section::thesis];
    // The reserve counts each line's length plus one for each newline, so the join below never
    // reallocates.
    size_t size = body.size();
    for (const auto& l : body) size += l.size();
    thesis.reserve(size);
    for (size_t i = 0; i < body.size(); ++i) {
      if (i) thesis += '\n';
      thesis += body[i];
    }
    std::string_view kept = trim_view(thesis);
    if (kept.size() != thesis.size()) thesis = std::string(kept);
  }
  // A thesis that is only a placeholder of the form "*(...)*" is cleared.
  if (thesis.starts_with("*(") && thesis.ends_with(")*")) thesis.clear();

  Json plan = Json::object();
  // Without a title line, code and name are "".
  plan["stock_code"] = title ? title->code : "";
  plan["stock_name"] = title ? title->name : "";
  plan["intent"] = meta_value("intent", "observe");
  plan["time_horizon"] = meta_value("time_horizon", "swing");
  plan["status"] = meta_value("status", "active");
  plan["thesis"] = std::move(thesis);
  plan["scenarios"] = std::move(scenarios);
  plan["summary"] = std::move(summary);
  return plan;
}

std::optional<std::string> validate_plan_md_text(std::string_view text) {
  // Checks stop at the first failure: blank text first, then the title, then the anchors.
  if (trim_view(text).empty()) return "内容为空";
  const auto lines = plan_lines(text);
  bool has_title = false;
  std::vector<std::string> anchors;
  for (const auto& line : lines) {
    if (!has_title && parse_title_line(line)) has_title = true;
    if (auto a = h2_anchor(line)) anchors.push_back(*a);
  }
  if (!has_title) return "缺少 H1 标题行 (# <股票名> (<代码>) · 交易计划)";
  std::vector<std::string> missing;
  // Each required anchor must appear as an exact H2 somewhere; their order and duplicates are not
  // checked, and the message lists every missing one.
  for (const char* required : kRequiredAnchors) {
    bool found = false;
    for (const auto& a : anchors) found = found || a == required;
    if (!found) missing.push_back(std::string("## ") + required);
  }
  if (!missing.empty()) return "缺少必要的 H2 标题: " + text::join(missing, ", ");
  return std::nullopt;
}

}  // namespace kovra::plans
