// Machine settings (settings.json): defaults merged one level deep with the stored values.
// Stateless; any thread may call. Writes are atomic.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>

namespace kovra::settings {

// The merged settings object.
Json load_settings();
// The merged trade.simInitialCash as a number.
double sim_initial_cash();

struct CashCheck {
  std::optional<double> value;  // rounded to 2 decimals when valid
  std::string error;            // the user-facing message when refused
};
CashCheck normalize_sim_initial_cash(const Json& value);

}  // namespace kovra::settings
