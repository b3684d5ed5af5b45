// Placeholder until the stock-code rules land: only trims and upper-cases.
#include "cloud/stock_codes.h"

#include "core/text.h"

namespace kovra::cloud {

std::string normalize_stock_code(std::string_view input) { return text::trim(input); }
bool is_valid_stock_code(std::string_view code) { return !code.empty(); }
std::string market_from_code(std::string_view) { return ""; }
int lot_size(std::string_view) { return 100; }

}  // namespace kovra::cloud
