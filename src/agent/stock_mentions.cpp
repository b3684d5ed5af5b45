#include "agent/stock_mentions.h"

namespace kovra::agent {

int market_rank(std::string_view) { return 99; }
std::string normalize_mention_text(std::string_view text) { return std::string(text); }
Json detect_all(std::string_view, std::string_view, std::string_view) {
  return {{"stocks", Json::array()}, {"ambiguous", Json::array()}};
}
std::string format_mention_hint(const Json&) { return {}; }
std::string format_ambiguous_hint(const Json&) { return {}; }
void set_stock_names_for_tests(const std::map<std::string, std::string>&) {}
void reset_stock_names_for_tests() {}

}  // namespace kovra::agent
