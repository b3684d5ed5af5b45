/*
 * Finds stock mentions in user text, by code and by name, against a code-to-name dictionary, and
 * formats what it finds as hint text. The dictionary is loaded at most once a day: from a cache
 * file younger than a day, otherwise from the cloud's names endpoint (which also rewrites the
 * cache), otherwise from a stale cache or as an empty dictionary. It is published whole through an
 * atomic shared_ptr, so readers never lock. detect_all normalises the text, matches codes with a
 * regular expression and blanks those spans, then matches names longest first, blanking each hit.
 * Finally it reports two- and three-ideograph fragments that begin several names; any exception is
 * logged and yields empty results.
 */
#include "agent/stock_mentions.h"

#include "cloud/stock_codes.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/regex.h"
#include "core/text.h"
#include "http/client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace kovra::agent {

namespace {

auto logger() { return log::get("stock_mentions"); }

// A suffix's index here is its market rank, used to prefer one code over another; 99 from
// market_rank means no accepted suffix.
constexpr std::array<std::string_view, 7> kSuffixes = {".HK", ".US", ".TW", ".TWO", ".KO", ".KQ", ".INDX"};
constexpr double kTimeToLive = 86400.0;  // seconds, for the file and for memory alike

struct NameEntry {
  std::string name;  // normalised
  std::string code;
};

// One loaded dictionary with its indexes; immutable once published.
struct Dictionary {
  std::map<std::string, std::string> names;                       // code -> name
  // When two codes share a normalised name, the code with the lower market rank is kept.
  std::unordered_map<std::string, std::string> by_name;            // normalised name -> code
  // Holds only names of at least 3 code points whose first 2 or 3 are all ideographs, keyed by
  // prefixes shorter than the name.
  std::unordered_map<std::string, std::vector<NameEntry>> prefixes;  // 2 or 3 ideographs -> names
  std::vector<NameEntry> matchable;  // names of 3 or more characters, longest first
  double loaded_at = 0;              // seconds since the epoch
};

// Readers load without g_load_mutex; the mutex only keeps two threads from loading at the same
// time.
std::atomic<std::shared_ptr<const Dictionary>> g_dictionary;  // replaced whole under g_load_mutex
std::mutex g_load_mutex;                                        // serialises loading

double now_seconds() { return clock::unix_seconds(clock::now()); }

// White space in the Unicode sense; after NFKC the other space characters are plain spaces.
bool is_white_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The CJK Unified Ideographs block only, 0x4E00 to 0x9FFF.
bool is_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool has_accepted_suffix(std::string_view code) { return market_rank(code) != 99; }

std::shared_ptr<const Dictionary> build_dictionary(std::map<std::string, std::string> names) {
  auto d = std::make_shared<Dictionary>();
  d->names = std::move(names);
  d->loaded_at = now_seconds();
  for (const auto& [code, raw_name] : d->names) {
    std::string name = normalize_mention_text(raw_name);
    if (name.empty()) continue;
    auto [it, fresh] = d->by_name.try_emplace(name, code);
    // Example: a name held by both "00700.HK" (rank 0) and a ".US" code (rank 1) keeps the .HK
    // code.
    if (!fresh && market_rank(code) < market_rank(it->second)) it->second = code;
    const std::vector<char32_t> cps = text::to_code_points(name);
    if (cps.size() < 3) continue;
    for (size_t len : {size_t{2}, size_t{3}}) {
      // A prefix as long as the whole name is skipped, so a three-ideograph name is indexed under
      // its two-ideograph prefix only.
      if (cps.size() <= len) continue;
      if (!std::all_of(cps.begin(), cps.begin() + static_cast<long>(len), is_ideograph)) continue;
      d->prefixes[text::from_code_points({cps.begin(), cps.begin() + static_cast<long>(len)})].push_back({name, code});
    }
  }
  // one entry per name, with the code the name index chose for it
  for (const auto& [name, code] : d->by_name)
    if (text::length(name) >= 3) d->matchable.push_back({name, code});
  // Sorting by bytes and then stable-sorting by length gives one fixed order despite
  // unordered_map's iteration order.
  std::sort(d->matchable.begin(), d->matchable.end(),
            [](const NameEntry& a, const NameEntry& b) { return a.name < b.name; });
  // longest first so that "腾讯控股" wins over a shorter name inside it; bytes order ties
  std::stable_sort(d->matchable.begin(), d->matchable.end(), [](const NameEntry& a, const NameEntry& b) {
    return text::length(a.name) > text::length(b.name);
  });
  return d;
}

// code -> name of a JSON object, keeping accepted codes with a non-empty name. `nested`: the
// cloud's form {code: {name, is_st}}; else the cache file's form {code: name}.
std::map<std::string, std::string> accepted_names(const Json& obj, bool nested) {
  // Codes are trimmed and upper-cased as keys; the suffix test runs on the code as given, and
  // market_rank upper-cases it itself.
  std::map<std::string, std::string> out;
  if (!obj.is_object()) return out;
  for (const auto& [code, v] : obj.items()) {
    const Json* name = nested ? (v.is_object() && v.contains("name") ? &v["name"] : nullptr) : &v;
    if (!name || !name->is_string() || !has_accepted_suffix(code)) continue;
    std::string n = text::trim(name->get_ref<const std::string&>());
    if (!n.empty()) out[text::to_upper_ascii(text::trim(code))] = std::move(n);
  }
  return out;
}

struct CacheFile {
  bool exists = false;
  double age = 0;
};

CacheFile cache_file_state(const fs::path& path) {
  std::error_code ec;
  auto mtime = fs::last_write_time(path, ec);
  if (ec) return {};
  auto sys = fs::file_time_type::clock::to_sys(mtime);
  return {true, now_seconds() - clock::unix_seconds(sys)};
}

// A damaged file is logged and treated as empty; a file that is missing or otherwise unusable is
// empty with no log.
std::map<std::string, std::string> read_cache(const fs::path& path) {
  JsonFile f = read_json_file(path);
  if (f.state == FileState::damaged) {
    logger()->warn("[stock_mentions] stock_names cache 读盘失败: {}", f.error);
    return {};
  }
  return f.ok() ? accepted_names(f.value, false) : std::map<std::string, std::string>{};
}

// Trailing slashes are stripped, so "base/" and "base" give the same URL; every failure is logged
// and returns an empty map, which load_locked treats as nothing fetched.
std::map<std::string, std::string> fetch_from_cloud(std::string_view backend_url, std::string_view user_jwt) {
  if (backend_url.empty()) return {};
  http::ClientRequest req;
  std::string base(backend_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  req.url = base + "/api/trade/stocks/names";
  if (!user_jwt.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(user_jwt));
  // A single 10-second limit for connecting, reading and the whole request.
  req.connect_timeout = std::chrono::seconds(10);
  req.read_timeout = std::chrono::seconds(10);
  req.total_timeout = std::chrono::seconds(10);
  http::ClientResponse res = http::fetch(req);
  if (!res.ok()) {
    logger()->warn("[stock_mentions] stocks/names 拉取异常: {}", res.error_message);
    return {};
  }
  if (res.status != 200) {
    logger()->warn("[stock_mentions] stocks/names 拉取失败 status={}", res.status);
    return {};
  }
  auto body = parse_json(res.body);
  if (!body || !body->is_object()) {
    logger()->warn("[stock_mentions] stocks/names 拉取异常: {}", "answer is not a JSON object");
    return {};
  }
  // Only the data member is used; a missing data member gives an empty object and so no names.
  return accepted_names(body->value("data", Json::object()), true);
}

bool fresh(const std::shared_ptr<const Dictionary>& d) {
  return d && now_seconds() - d->loaded_at < kTimeToLive;
}

std::shared_ptr<const Dictionary> load_locked(std::string_view backend_url, std::string_view user_jwt) {
  const fs::path path = paths::stock_names_cache_path();
  CacheFile file = cache_file_state(path);
  if (file.exists && file.age < kTimeToLive)
    if (auto names = read_cache(path); !names.empty()) return build_dictionary(std::move(names));
  if (auto names = fetch_from_cloud(backend_url, user_jwt); !names.empty()) {
    Json doc = Json::object();
    for (const auto& [code, name] : names) doc[code] = name;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // A failed cache write is only logged; the fetched names are still used.
    if (Status st = file_system().write_atomic(path, dump_json(doc, 2)); !st.ok())
      logger()->warn("[stock_mentions] stock_names cache 写盘失败: {}", st.error().describe());
    return build_dictionary(std::move(names));
  }
  // A stale cache beats nothing; its names get loaded_at of now, so they are kept for another day.
  if (file.exists) return build_dictionary(read_cache(path));
  // nothing anywhere: an empty dictionary, kept for a day like a loaded one
  return build_dictionary({});
}

// Double-checked: the second load under the mutex returns a dictionary another thread has just
// published, so concurrent callers cause one load, made with the backend URL and token of
// whichever caller loads.
std::shared_ptr<const Dictionary> dictionary(std::string_view backend_url, std::string_view user_jwt) {
  auto d = g_dictionary.load();
  if (fresh(d)) return d;
  std::lock_guard lock(g_load_mutex);
  d = g_dictionary.load();
  if (fresh(d)) return d;
  d = load_locked(backend_url, user_jwt);
  g_dictionary.store(d);
  return d;
}

// Codes with their market suffix, or 3 to 6 bare digits. A code written with its suffix is
// stand-alone when no ASCII letter, digit, "_" or "." touches it, so "买00700.HK" counts; bare
// digits must not touch any letter at all (Chinese included), because inside a Chinese sentence
// they are mostly prices and quantities ("跌到320", "1000股").
const Regex& code_pattern() {
  // Group 1 holds a suffixed code, group 2 bare digits. The match is caseless, so a lowercase
  // suffix matches too, and it runs on text without white space, so "00700 .HK" has already become
  // "00700.HK".
  static const Regex re(
      R"((?<![A-Za-z0-9_.])(\d{3,5}\.HK|[A-Z][A-Z0-9.]{0,7}\.US|\d{6}\.(?:KO|KQ)|\d{4,6}\.(?:TW|TWO)|[A-Z0-9]+\.INDX)(?![A-Za-z0-9_.]))"
      R"(|(?<![\w.])(\d{3,6})(?![\w.]))",
      Regex::caseless);
  return re;
}

std::string digits_of(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// The dictionary's code for a matched token, or "". A token written with a suffix may only
// move to the sibling board of its own market (.KO and .KQ, .TW and .TWO) when the dictionary
// lacks it as written: "2330.TW" must never become a Hong Kong code.
std::string resolve_code(const Dictionary& d, std::string_view token, bool has_suffix) {
  // Example: bare "700" is padded to "00700.HK" and kept only if the dictionary has it; bare
  // "005930" tries .KO, .KQ, .TW and .TWO in that order.
  const std::string normal = cloud::normalize_stock_code(token);
  if (has_accepted_suffix(normal) && d.names.count(normal)) return normal;
  const std::string digits = digits_of(token);
  auto first_known = [&](std::initializer_list<const char*> suffixes) -> std::string {
    for (const char* sfx : suffixes)
      if (d.names.count(digits + sfx)) return digits + sfx;
    return "";
  };
  if (has_suffix) {
    const int rank = market_rank(normal);
    // Ranks 4 and 5 are .KO and .KQ, ranks 2 and 3 are .TW and .TWO; any other suffixed code
    // missing as written resolves to nothing.
    if (rank == 4 || rank == 5) return digits.size() == 6 ? first_known({".KO", ".KQ"}) : "";
    if (rank == 2 || rank == 3) return digits.size() >= 4 ? first_known({".TW", ".TWO"}) : "";
    return "";
  }
  if (digits.size() == 6) return first_known({".KO", ".KQ", ".TW", ".TWO"});
  if (digits.size() >= 3 && digits.size() <= 5) {
    std::string code = std::string(5 - digits.size(), '0') + digits + ".HK";
    if (d.names.count(code)) return code;
  }
  return "";
}

// Blanks byte for byte, so offsets stay valid, and since names hold no white space, no name can
// match across a masked span.
void mask(std::string& s, size_t begin, size_t end) {
  for (size_t i = begin; i < end && i < s.size(); ++i) s[i] = ' ';
}

// Three-ideograph fragments are tried before two, and each reported fragment is blanked in the
// code-point copy, so its two-ideograph parts are not reported again.
Json ambiguous_fragments(const Dictionary& d, const std::string& masked) {
  Json out = Json::array();
  if (d.names.empty() || d.prefixes.empty()) return out;
  std::vector<char32_t> cps = text::to_code_points(masked);
  std::set<std::string> reported;
  for (size_t len : {size_t{3}, size_t{2}}) {
    for (size_t i = 0; i + len <= cps.size(); ++i) {
      if (!std::all_of(cps.begin() + static_cast<long>(i), cps.begin() + static_cast<long>(i + len), is_ideograph))
        continue;
      std::string frag = text::from_code_points({cps.begin() + static_cast<long>(i), cps.begin() + static_cast<long>(i + len)});
      if (reported.count(frag)) continue;
      auto it = d.prefixes.find(frag);
      if (it == d.prefixes.end()) continue;
      Json candidates = Json::array();
      for (const NameEntry& e : it->second)
        if (!text::contains(e.name, "ETF") && !text::contains(e.name, "基金"))
          candidates.push_back({{"code", e.code}, {"name", e.name}});
      // Reported only with 2 to 5 candidates, after names containing "ETF" or "基金" are excluded,
      // and only when the fragment is not itself a full name.
      if (candidates.size() < 2 || candidates.size() > 5 || d.by_name.count(frag)) continue;
      reported.insert(frag);
      out.push_back({{"prefix", frag}, {"candidates", std::move(candidates)}});
      for (size_t k = i; k < i + len; ++k) cps[k] = U' ';
    }
  }
  return out;
}

}  // namespace

// Case-insensitive, and the code must be longer than its suffix, so ".HK" alone has rank 99.
int market_rank(std::string_view code) {
  const std::string upper = text::to_upper_ascii(code);
  for (size_t i = 0; i < kSuffixes.size(); ++i)
    if (upper.size() > kSuffixes[i].size() && text::ends_with(upper, kSuffixes[i])) return static_cast<int>(i);
  return 99;
}

// Invalid UTF-8 is sanitised before NFKC, which turns full-width digits and letters into ASCII for
// the code pattern; then all white space is dropped.
std::string normalize_mention_text(std::string_view text) {
  std::vector<char32_t> cps = text::to_code_points(text::nfkc(text::sanitize_utf8(text)));
  std::vector<char32_t> kept;
  kept.reserve(cps.size());
  for (char32_t c : cps)
    if (!is_white_space(c)) kept.push_back(c);
  return text::from_code_points(kept);
}

Json detect_all(std::string_view text, std::string_view backend_url, std::string_view user_jwt) {
  Json result = {{"stocks", Json::array()}, {"ambiguous", Json::array()}};
  try {
    if (text::trim(text).empty()) return result;
    auto d = dictionary(backend_url, user_jwt);
    if (!d || d->names.empty()) return result;

    std::string masked = normalize_mention_text(text);
    // normal stays unmasked, so the regex offsets recorded in spans refer to it, and masked is
    // blanked at those same byte offsets.
    const std::string normal = masked;
    std::set<std::string> seen;
    Json& stocks = result["stocks"];

    std::vector<std::pair<size_t, size_t>> spans;
    for (const RegexMatch& m : code_pattern().find_all(normal)) {
      bool suffixed = m.matched(1);
      std::string token = m.str(suffixed ? 1 : 2);
      std::string code = resolve_code(*d, token, suffixed);
      // Each code is reported once, at its first hit; only the spans of reported codes are masked.
      if (code.empty() || seen.count(code)) continue;
      seen.insert(code);
      stocks.push_back({{"code", code}, {"name", d->names.at(code)}, {"hit", token}, {"source", "code"}});
      spans.emplace_back(m.begin(), m.end());
    }
    for (auto [b, e] : spans) mask(masked, b, e);

    for (const NameEntry& e : d->matchable) {
      // Each name is searched once, and only its first occurrence is masked.
      size_t at = masked.find(e.name);
      if (at == std::string::npos) continue;
      mask(masked, at, at + e.name.size());
      // The hit is masked even when its code was already found by code, so its fragments are not
      // reported as ambiguous.
      if (seen.count(e.code)) continue;
      seen.insert(e.code);
      stocks.push_back({{"code", e.code}, {"name", e.name}, {"hit", e.name}, {"source", "name"}});
    }

    result["ambiguous"] = ambiguous_fragments(*d, masked);
  } catch (const std::exception& e) {
    logger()->warn("[stock_mentions] 识别失败: {}", e.what());
    return {{"stocks", Json::array()}, {"ambiguous", Json::array()}};
  }
  return result;
}

std::string format_mention_hint(const Json& stocks) {
  // Empty for no stocks; a code hit also quotes the token exactly as the user wrote it.
  if (!stocks.is_array() || stocks.empty()) return "";
  std::string out = kMentionHintHeading;
  for (const Json& s : stocks) {
    out += "\n- " + json_string(s, "name") + " = " + json_string(s, "code");
    if (json_string(s, "source") == "code") out += " (用户原文: " + json_string(s, "hit") + ")";
  }
  return out;
}

std::string format_ambiguous_hint(const Json& ambiguous) {
  // One line per fragment, listing its candidates as name(code) joined by " / ", followed by fixed
  // instructions for asking the user to choose.
  if (!ambiguous.is_array() || ambiguous.empty()) return "";
  std::string out = kAmbiguousHintHeading;
  for (const Json& a : ambiguous) {
    std::vector<std::string> names;
    if (a.contains("candidates") && a["candidates"].is_array())
      for (const Json& c : a["candidates"]) names.push_back(json_string(c, "name") + "(" + json_string(c, "code") + ")");
    out += "\n- \"" + json_string(a, "prefix") + "\" 可能是: " + text::join(names, " / ");
  }
  out +=
      "\n澄清方式: 输出一个 ```ask 代码块, 内容是 JSON {\"question\": \"...\", \"options\": [...]}, options "
      "必须是纯字符串, 例如 \"腾讯控股 (00700.HK)\", 不要写成带 label 的对象; ask 块不要和写交易计划放在同一条消息里.";
  return out;
}

// Never loads: it answers from the dictionary already published, so it returns "" before the first
// load.
std::string known_stock_name(std::string_view code) {
  auto d = g_dictionary.load();
  if (!d) return "";
  auto it = d->names.find(text::to_upper_ascii(code));
  return it == d->names.end() ? "" : it->second;
}

// Goes through the same filter as the cache file, so codes without an accepted suffix are dropped;
// loaded_at is now, so the set stays for a day.
void set_stock_names_for_tests(const std::map<std::string, std::string>& names) {
  std::lock_guard lock(g_load_mutex);
  g_dictionary.store(build_dictionary(accepted_names([&] {
    Json j = Json::object();
    for (const auto& [c, n] : names) j[c] = n;
    return j;
  }(), false)));
}

// The next dictionary() call loads again from the cache file or the cloud.
void reset_stock_names_for_tests() {
  std::lock_guard lock(g_load_mutex);
  g_dictionary.store(nullptr);
}

}  // namespace kovra::agent
