/*
 * Fetches the cloud regime engine's latest row, caches it per Beijing date, and renders it as a
 * two-line block: an anchor comment holding machine-readable fields, then a readable blockquote.
 * stamp_regime replaces an existing anchor in plan text, or inserts the block after a meta line,
 * after the first heading, or at the top. read_regime_snapshot parses the first anchor back into
 * typed fields. Missing level or expo values travel through the anchor as "None" and come back as
 * null.
 */
#include "plans/regime.h"

#include "cloud/backend.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "http/client.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>

namespace kovra::plans {

namespace {

auto logger() { return log::get("plans_api"); }

constexpr std::string_view kAnchorStart = "<!-- regime:";

fs::path cache_path() { return paths::root_shared() / "cache" / "regime_latest.json"; }

// Gives null for a non-object row, a missing key or a non-numeric value; integers are returned as
// double.
std::optional<double> number_of(const Json& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<long long> integer_of(const Json& row, const char* key) {
  auto v = number_of(row, key);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  // Truncates toward zero, so 1.7 becomes 1.
  return static_cast<long long>(*v);
}

std::string text_or_empty(const Json& row, const char* key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return {};
  // Non-string values are serialized with dump_json, so the number 5 becomes "5"; a null value
  // gives "".
  return it->is_string() ? it->get<std::string>() : dump_json(*it);
}

// The shortest decimal that reads back as the same number ("0.6", "0.75").
std::string shortest(double v) { return fmt::format("{}", v); }

std::string brief(const Json& row) {
  std::vector<std::string> parts;
  // A missing key gives nullopt, which compares unequal to every integer, so absent dimensions add
  // nothing. For example, jm_state 1 and vol_regime 2 give "JM趋势=熊、VIX=高波动".
  auto jm = integer_of(row, "jm_state");
  if (jm == 0) parts.emplace_back("JM趋势=牛");
  else if (jm == 1) parts.emplace_back("JM趋势=熊");
  auto vol = integer_of(row, "vol_regime");
  if (vol == 0) parts.emplace_back("VIX=低波动");
  else if (vol == 1) parts.emplace_back("VIX=中波动");
  else if (vol == 2) parts.emplace_back("VIX=高波动");
  if (integer_of(row, "mmd_flag") == 1) parts.emplace_back("结构突变(MMD异常)");
  auto breadth = integer_of(row, "breadth_score");
  if (breadth == 2) parts.emplace_back("广度=风险");
  else if (breadth == 1) parts.emplace_back("广度=谨慎");
  return parts.empty() ? "无异常维度" : text::join(parts, "、");
}

Json fetch_latest_row() {
  const std::string token = identity::extract_request_token();
  http::ClientRequest req;
  // Asks for one day of history and takes the last row as the latest.
  req.url = cloud::backend_url() + "/api/trade/market-regime/history?days=1";
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.connect_timeout = req.read_timeout = req.total_timeout = std::chrono::seconds(10);
  http::ClientResponse res = http::fetch(req);
  // When res.ok() is false the transport failed and its error message is logged; otherwise the
  // unexpected HTTP status is logged.
  if (!res.ok() || res.status != 200) {
    logger()->info("[plans_api] regime 拉取失败: {}", res.ok() ? "HTTP " + std::to_string(res.status) : res.error_message);
    return nullptr;
  }
  auto body = parse_json(res.body);
  if (!body || !body->is_object()) return nullptr;
  const Json& data = body->value("data", Json());
  if (!data.is_object()) return nullptr;
  const Json& rows = data.value("rows", Json());
  if (!rows.is_array() || rows.empty()) return nullptr;
  return rows.back();
}

// The line range [begin, end) of the line holding `pos`, end without its line break.
size_t line_end(std::string_view text, size_t pos) {
  // Returns the index of the next '\n' at or after pos, or the text size when none follows.
  size_t nl = text.find('\n', pos);
  return nl == std::string_view::npos ? text.size() : nl;
}

bool is_meta_only_line(std::string_view line) {
  std::string t = text::trim(line);
  if (!t.starts_with("<!--") || !t.ends_with("-->")) return false;
  std::string inner = text::trim(std::string_view(t).substr(4));
  // The only "-->" must be the closing one, so "<!-- meta: a --> <!-- b -->" is not a meta-only
  // line.
  return inner.starts_with("meta:") && t.find("-->") == t.size() - 3;
}

}  // namespace

Json latest_regime_row() {
  // Today is computed once so that the date compared on read is the same date stamped on write.
  const std::string today = clock::format_date(clock::beijing_today());
  try {
    JsonFile cached = read_json_file(cache_path());
    // A hit needs today's stamp. The cached "engine" may be null from a failed fetch, which is
    // still served until the date changes.
    if (cached.ok() && cached.value.is_object() && json_string(cached.value, "_cached_on") == today)
      return cached.value.value("engine", Json());
  } catch (const std::exception&) {
    // an unreadable cache is simply asked again
  }
  Json row = fetch_latest_row();
  try {
    Json doc = Json::object();
    doc["_cached_on"] = today;
    doc["engine"] = row;
    // The cache directory is created before writing; a failed write is ignored and the fetched row
    // is still returned.
    fs::create_directories(cache_path().parent_path());
    (void)write_json_file(cache_path(), doc);  // the stamp works without its cache
  } catch (const std::exception&) {
    // the stamp works without its cache
  }
  return row;
}

std::string regime_light_word(const Json& risk_level) {
  if (!risk_level.is_number()) return "未知";
  double v = risk_level.get<double>();
  // Exact comparison, so 1.5 or a string level gives "未知".
  if (v == 0) return "绿灯";
  if (v == 1) return "黄灯";
  if (v == 2) return "橙灯";
  if (v == 3) return "红灯";
  return "未知";
}

std::string regime_block(const Json& row) {
  const std::string date = text_or_empty(row, "trade_date");
  auto level = integer_of(row, "risk_level");
  auto expo = number_of(row, "expo_suggestion");
  // For level 2 and expo 0.6 this gives "level=2 expo=0.6"; absent values are written as "None".
  std::string anchor = "<!-- regime: date=" + date + " level=" + (level ? std::to_string(*level) : "None") +
                       " expo=" + (expo ? shortest(*expo) : "None") + " -->";
  std::string quote = "> 📊 制定时市场状态: **" +
                      regime_light_word(row.is_object() ? row.value("risk_level", Json()) : Json()) + "**";
  // Truncates the percentage: 0.75 gives 75% and 0.333 gives 33%.
  if (expo) quote += " · 建议暴露 " + std::to_string(static_cast<long long>(*expo * 100)) + "%";
  quote += " — " + brief(row) + " (引擎 " + date + ")";
  return anchor + "\n" + quote;
}

std::string stamp_regime(std::string_view text, const Json& row) {
  // A null row from a failed fetch leaves the text untouched.
  if (!row.is_object()) return std::string(text);
  const std::string block = regime_block(row);

  if (size_t pos = text.find(kAnchorStart); pos != std::string_view::npos) {
    size_t close = text.find("-->", pos);
    // An unclosed anchor is replaced up to the end of its line.
    size_t after = close == std::string_view::npos ? line_end(text, pos) : close + 3;
    size_t next = after;
    // Spaces and line breaks after the anchor are skipped, so blank lines between the anchor and
    // the old quote are dropped.
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\r' || text[next] == '\n'))
      ++next;
    std::string out(text.substr(0, pos));
    // A '>' right after the anchor is taken as the old quote and replaced. The quote line's
    // trailing '\r' stays in the kept tail, so a CRLF ending survives.
    if (next < text.size() && text[next] == '>') {
      out += block;
      size_t end = line_end(text, next);
      if (end > next && text[end - 1] == '\r') --end;
      out += text.substr(end);
    } else {
      out += block + "\n";
      out += text.substr(next);
    }
    return out;
  }

  // After the meta line: before the last line break of the blank run that follows it.
  for (size_t begin = 0; begin < text.size();) {
    size_t end = line_end(text, begin);
    // A meta line on the last line without a line break does not qualify and falls through to the
    // heading search.
    if (is_meta_only_line(text.substr(begin, end - begin)) && end < text.size()) {
      size_t last_break = end;
      // last_break ends at the final '\n' of the blank run after the meta line (or at the meta
      // line's own break), so those blank lines stay above the block.
      for (size_t j = end + 1;;) {
        size_t nl = text.find('\n', j);
        if (nl == std::string_view::npos || !text::trim(text.substr(j, nl - j)).empty()) break;
        last_break = nl;
        j = nl + 1;
      }
      return std::string(text.substr(0, last_break)) + "\n\n" + block + "\n" + std::string(text.substr(last_break));
    }
    if (end >= text.size()) break;
    begin = end + 1;
  }

  // After the first heading line.
  for (size_t begin = 0; begin < text.size();) {
    size_t end = line_end(text, begin);
    // Any line whose first character is '#' counts as a heading; the block goes before the line's
    // '\r' so its CRLF ending is kept.
    if (text[begin] == '#') {
      size_t at = end;
      if (at > begin && text[at - 1] == '\r') --at;
      return std::string(text.substr(0, at)) + "\n\n" + block + "\n" + std::string(text.substr(at));
    }
    if (end >= text.size()) break;
    begin = end + 1;
  }
  // With no anchor, meta line or heading, the block is prepended.
  return block + "\n\n" + std::string(text);
}

Json read_regime_snapshot(std::string_view text) {
  size_t pos = text.find(kAnchorStart);
  if (pos == std::string_view::npos) return nullptr;
  size_t start = pos + kAnchorStart.size();
  size_t close = text.find("-->", start);
  size_t end = close == std::string_view::npos ? line_end(text, start) : close;
  Json snap = Json::object();
  // Tokens without '=' are skipped, and a value containing a space is cut at the space.
  for (const auto& token : text::split(text.substr(start, end - start), " ")) {
    std::string t = text::trim(token);
    size_t eq = t.find('=');
    if (t.empty() || eq == std::string::npos) continue;
    snap[t.substr(0, eq)] = t.substr(eq + 1);
  }
  auto convert = [&](const char* key, bool integer) {
    if (!snap.contains(key)) return;
    std::string s = snap[key].get<std::string>();
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole string must parse, so "None" or "0.6x" become null. For level, 2.0 becomes 2 while
    // 2.5 becomes null.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) snap[key] = nullptr;
    else if (integer) snap[key] = v == std::floor(v) ? Json(static_cast<long long>(v)) : Json(nullptr);
    else snap[key] = v;
  };
  convert("level", true);
  convert("expo", false);
  Json level = snap.value("level", Json());
  std::string word = regime_light_word(level);
  // An unknown light is stored as null rather than "未知".
  snap["risk_level_cn"] = word == "未知" ? Json(nullptr) : Json(word);
  return snap;
}

}  // namespace kovra::plans
