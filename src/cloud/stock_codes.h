// Stock codes: the one normaliser from what users and the agent type to canonical codes
// (00700.HK, AAPL.US, 005930.KO, 2330.TW, HSI.INDX), validation, market and board lot.
// Pure functions; any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace kovra::cloud {

std::string normalize_stock_code(std::string_view input);
bool is_valid_stock_code(std::string_view code);
// "HK", "US", "TW", "KR" or "".
std::string market_from_code(std::string_view code);
int lot_size(std::string_view code);

}  // namespace kovra::cloud
