/*
 * Maps free-typed stock text to one canonical code by trying fixed regex forms in turn, then index
 * aliases, then bare Hong Kong digits, and otherwise returns the trimmed input. All functions
 * share one lazily compiled set of patterns and the alias table. lot_size normalises its input
 * first, so every spelling the normaliser accepts finds the same board-lot entry.
 */
#include "cloud/stock_codes.h"

#include "core/regex.h"
#include "core/text.h"

#include <array>
#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>
#include <utility>

namespace kovra::cloud {

namespace {

// The code forms, compiled once. ASCII classes only: a canonical code never holds full-width
// or other Unicode digits. A compiled Regex is immutable and shared by all threads.
struct Patterns {
  Regex hk_prefixed{R"(HK[.\s]?([0-9]{3,5}))"};
  Regex hk{R"(([0-9]{3,5})\.HK)"};
  Regex us{R"([A-Z0-9.]+\.US)"};
  Regex kr{R"([0-9]{6}\.K[OQ])"};
  Regex two{R"(([0-9]{3,6})\.TWO)"};
  Regex tw{R"(([0-9]{3,6})\.TW)"};
  Regex index{R"([A-Z0-9]+\.INDX)"};
  Regex bare_hk{R"([0-9]{3,5})"};
  Regex tw_any{R"([0-9]{3,6}\.TWO?)"};
};

const Patterns& pat() {
  static const Patterns p;
  return p;
}

std::string pad_left(std::string digits, size_t width) {
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

struct IndexAlias {
  const char* alias;
  const char* code;
  const char* market;
};

// Several aliases can share one code (SPX and GSPC both give GSPC.INDX); normalize_stock_code
// matches on the alias, market_from_code on the code, each taking the first row that fits.
constexpr std::array<IndexAlias, 9> kIndexAliases{{
    {"HSI", "HSI.INDX", "HK"},
    {"HSTECH", "HSTECH.INDX", "HK"},
    {"GSPC", "GSPC.INDX", "US"},
    {"SPX", "GSPC.INDX", "US"},
    {"NDX", "NDX.INDX", "US"},
    {"TWII", "TWII.INDX", "TW"},
    {"KS11", "KS11.INDX", "KR"},
    {"KQ11", "KQ11.INDX", "KR"},
    {"KOSDAQ", "KQ11.INDX", "KR"},
}};

// Built once on first use. Keys get ".HK" appended so they match normalised codes directly; a code
// listed under two lots would keep the later row's value.
const std::unordered_map<std::string, int>& hk_lots() {
  static const std::unordered_map<std::string, int> table = [] {
    std::unordered_map<std::string, int> t;
    const std::vector<std::pair<int, std::vector<const char*>>> rows = {
        {20, {"09626"}},
        {50, {"09618", "09888", "09987"}},
        {100, {"00011", "00388", "00700", "00823", "01024", "01876", "02202", "02313", "02359",
               "02382", "02688", "03690", "06060", "06160", "09868", "09988", "09999"}},
        {200, {"00772", "01299", "01810", "01929", "02020", "02601", "06690", "09633"}},
        {250, {"09961"}},
        {400, {"00005", "01099", "01928"}},
        {500, {"00001", "00002", "00006", "00016", "00027", "00066", "00144", "00285", "00288",
               "00291", "00316", "00669", "00941", "00960", "00981", "01038", "01044", "01088",
               "01113", "01211", "01357", "01378", "01833", "01919", "02018", "02269", "02318",
               "02331", "02333", "02388", "03968", "06030", "06618"}},
        {1000, {"00003", "00004", "00012", "00017", "00151", "00175", "00267", "00293", "00883",
                "00939", "01339", "01398", "01658", "01801", "01898", "01997", "02007", "02319",
                "02628", "03888", "03988", "06098", "06186", "06862"}},
        {2000, {"00101", "00241", "00270", "00322", "00688", "00728", "00762", "00788", "00836",
                "00857", "00868", "00992", "01093", "01109", "01177", "01347", "02328", "02899",
                "03692"}},
    };
    for (const auto& [lot, codes] : rows)
      for (const char* c : codes) t[std::string(c) + ".HK"] = lot;
    return t;
  }();
  return table;
}

// Upper-case ASCII letters and digits of the text, everything else dropped.
std::string alnum_upper(std::string_view s) {
  std::string out;
  for (unsigned char c : s)
    if (std::isalnum(c)) out += static_cast<char>(std::toupper(c));
  return out;
}

}  // namespace

std::string normalize_stock_code(std::string_view input) {
  const std::string raw = text::trim(input);
  if (raw.empty()) return "";
  const std::string s = text::to_upper_ascii(raw);

  const Patterns& p = pat();
  // "hk700", "HK.9988" and "HK 700" land here: "hk700" upper-cases to "HK700", group 1 is "700",
  // and padding to five gives "00700.HK".
  if (auto m = p.hk_prefixed.full_match(s)) return pad_left(m->str(1), 5) + ".HK";
  if (auto m = p.hk.full_match(s)) return pad_left(m->str(1), 5) + ".HK";
  {
    // share classes are written with "-" by some sources (BRK-B) and with "." here
    std::string dotted = text::replace_all(s, "-", ".");
    // Only the dashed copy is tested and returned, so "brk-b.us" comes back as "BRK.B.US"; a
    // dashed code without ".US" falls through with its dashes kept.
    if (p.us.full_match(dotted)) return dotted;
  }
  if (p.kr.full_match(s)) return s;
  // Taiwan digits are padded to four, so "123.two" becomes "0123.TWO"; Korean codes must already
  // carry six digits.
  if (auto m = p.two.full_match(s)) return pad_left(m->str(1), 4) + ".TWO";
  if (auto m = p.tw.full_match(s)) return pad_left(m->str(1), 4) + ".TW";
  if (p.index.full_match(s)) return s;

  // Punctuation is stripped before alias lookup, so "^spx" becomes "SPX" and then "GSPC.INDX".
  const std::string key = alnum_upper(s);
  for (const auto& a : kIndexAliases)
    if (key == a.alias) return a.code;

  // Dots go before the bare check, so "7.00" and "700" both become "00700.HK"; six digits fail the
  // three-to-five digit pattern and reach the fallback.
  std::string no_dots = text::replace_all(s, ".", "");
  if (p.bare_hk.full_match(no_dots)) return pad_left(no_dots, 5) + ".HK";

  // bare tickers, six bare digits and mainland suffixes are left alone on purpose
  return raw;
}

// Accepts only suffixed forms and does not trim: "HK700" and bare "700" are refused, while
// "700.HK" passes although the normaliser would pad it to "00700.HK".
bool is_valid_stock_code(std::string_view code) {
  const std::string s = text::to_upper_ascii(code);
  const Patterns& p = pat();
  for (const Regex* form : {&p.hk, &p.us, &p.kr, &p.tw_any, &p.index})
    if (form->full_match(s)) return true;
  return false;
}

std::string market_from_code(std::string_view code) {
  const std::string s = text::to_upper_ascii(text::trim(code));
  if (s.empty()) return "";
  for (const auto& a : kIndexAliases)
    if (s == a.code) return a.market;
  if (s.ends_with(".HK")) return "HK";
  if (s.ends_with(".US")) return "US";
  if (s.ends_with(".TWO") || s.ends_with(".TW")) return "TW";
  if (s.ends_with(".KO") || s.ends_with(".KQ")) return "KR";
  return "";
}

int lot_size(std::string_view code) {
  // Upper-cased again because the normaliser's fallback keeps the caller's case: "aapl" returns as
  // "aapl", then reads as "AAPL" and, having no suffix, gets 100.
  const std::string s = text::to_upper_ascii(normalize_stock_code(code));
  if (s.ends_with(".US") || s.ends_with(".KO") || s.ends_with(".KQ")) return 1;
  if (s.ends_with(".TW") || s.ends_with(".TWO")) return 1000;
  if (s.ends_with(".HK")) {
    const auto& lots = hk_lots();
    auto it = lots.find(s);
    // Example: "9618" normalises to "09618.HK", found under lot 50; a Hong Kong code absent from
    // the table gets 100.
    return it == lots.end() ? 100 : it->second;
  }
  return 100;
}

}  // namespace kovra::cloud
