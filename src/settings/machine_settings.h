// Machine settings (settings.json in the data root): shared by every user and mode of the
// machine. Reads merge the stored values one level deep into the defaults; writes replace the
// whole file atomically. There is no lock: two concurrent saves each write a whole object and
// the last one wins. Stateless; any thread may call.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>

namespace kovra::settings {

inline constexpr const char* kSimCashRangeMessage =
    "模拟初始资金须在 10000 ~ 10000000 元之间 (1 万 ~ 1000 万)";

// A fresh copy of the defaults, in their order.
Json default_settings();
// Merges a stored settings object into the defaults (unknown top-level keys are dropped,
// legacy data-source keys removed).
Json merge_with_defaults(const Json& stored);
// The merged settings object. A damaged file reads as the defaults.
Json load_settings();
// The merged trade.simInitialCash as a number.
double sim_initial_cash();

struct CashCheck {
  std::optional<double> value;  // rounded to 2 decimals when valid
  std::string error;            // the user-facing message when refused
};
CashCheck normalize_sim_initial_cash(const Json& value);

// Why settings.json cannot be used, when it exists but is damaged; nullopt when it is missing,
// empty or a readable object.
std::optional<std::string> settings_file_damage();

// Applies a settings-page save (dataSource / notification / trade merged one level deep,
// tagDictionary sanitised) to `current`. Returns the refusal message when the body is invalid.
std::optional<std::string> apply_update(Json& current, const Json& body);

// Removes the legacy keys from settings["dataSource"].
void remove_legacy_data_source_keys(Json& settings);

}  // namespace kovra::settings
