// Plan lint: static rules over a plan text and the stock's route record that turn the mistakes
// an agent typically makes into issues with a stable code, a fix hint and an audience. Errors
// refuse a plan-with-attach write; the UI shows users only the issues meant for them.
// Stateless; any thread may call (auto-load goes through the plan file and the route store).
#pragma once

#include "core/json.h"

#include <optional>
#include <string>

namespace kovra::plans {

struct LintInput {
  std::string stock_code;
  std::optional<std::string> plan_text;  // absent: read from the plan file when auto_load
  std::optional<Json> route;             // absent (or not an object): read for the current mode when auto_load
  bool auto_load = true;
  std::optional<bool> has_position;             // does the account hold the stock; unknown when absent
  std::optional<double> current_position_pct;   // the stock's share of total assets; unknown when absent
};

// The issues ({code, severity, msg, hint, audience}) in rule order.
Json lint_plan(const LintInput& input);

// True when any issue has severity "error".
bool has_error(const Json& issues);

}  // namespace kovra::plans
