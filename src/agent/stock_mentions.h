// Stock mentions in a chat message: codes and names of the Hong Kong, US, Taiwan and Korean
// markets and the supported indices, told to the model as exact codes so it neither searches nor
// guesses them, plus short Chinese name fragments that could mean several stocks. Only codes
// with one of the accepted suffixes count; a mainland suffix is never guessed.
//
// The name dictionary (code -> name) comes from the cloud's /api/trade/stocks/names and is
// cached for a day in memory and in cache/stock_names.json under the data root (shared by all
// users of the machine). The dictionary and its two indexes are one immutable snapshot behind a
// shared pointer: recognition on any number of request threads reads the current snapshot
// without locking; loading is serialised by one mutex and publishes a new snapshot whole.
#pragma once

#include "core/json.h"

#include <map>
#include <string>
#include <string_view>

namespace kovra::agent {

inline constexpr const char* kMentionHintHeading =
    "[识别到的股票代码 — 直接用, 不要再调 stocks/search 也不要凭记忆猜]";
inline constexpr const char* kAmbiguousHintHeading =
    "[歧义股票名 — 用户写的名字可能指多只股, 你**必须用 askblock 让用户澄清**, 不要凭记忆猜也不要默认选第一只]";

// Position of the code's suffix in .HK .US .TW .TWO .KO .KQ .INDX (0..6), 99 for any other.
int market_rank(std::string_view code);

// NFKC, then every white-space character removed: how names and the user's text are compared.
std::string normalize_mention_text(std::string_view text);

// {"stocks": [{code, name, hit, source: "code"|"name"}], "ambiguous": [{prefix, candidates:
// [{code, name}]}]}. Loads the dictionary when it is older than a day (cloud call with the
// token, 10 s at most). Never throws: a failure yields empty lists.
Json detect_all(std::string_view text, std::string_view backend_url, std::string_view user_jwt);

// The recognised-stocks block, or "" for no stocks.
std::string format_mention_hint(const Json& stocks);
// The ambiguous-names block, or "" for no fragments.
std::string format_ambiguous_hint(const Json& ambiguous);

// The name of a code in the dictionary already loaded (no loading here), or "".
std::string known_stock_name(std::string_view code);

// Test seams: install a dictionary as if loaded now, or forget the loaded one so the next
// recognition loads again (from the cache file, the cloud, the old file, in that order).
void set_stock_names_for_tests(const std::map<std::string, std::string>& names);
void reset_stock_names_for_tests();

}  // namespace kovra::agent
