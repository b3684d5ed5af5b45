// The user's own cost prices for live holdings, table `position_cost_overrides` of the account
// database (account_db.h). Stored and listed only: no view applies them to positions. Any
// thread may call; each call opens its own connection.
#pragma once

#include "core/status.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::account {

namespace fs = std::filesystem;

// Stock code to cost price; empty when the database or the table does not exist (a damaged
// database is logged and reads as empty too).
std::map<std::string, double> load_cost_overrides();
std::map<std::string, double> load_cost_overrides(const fs::path& db);

// Upserts the override of `stock_code` (trimmed, upper-cased); a missing price or one of 0 or
// less deletes it. Creates the database directory and table when missing. Errors:
// invalid_input for an empty code or a non-finite price, io_failure when the database refuses
// (logged as a warning).
Status save_cost_override(std::string_view stock_code, std::optional<double> cost_price,
                          std::string_view note = {});
Status save_cost_override(const fs::path& db, std::string_view stock_code, std::optional<double> cost_price,
                          std::string_view note = {});

}  // namespace kovra::account
