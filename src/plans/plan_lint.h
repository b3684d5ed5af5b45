// Plan lint: static rules over a plan text and the stock's route record that turn the mistakes
// an agent typically makes into issues with a stable code, a fix hint and an audience. Errors
// refuse a plan-with-attach write; the UI shows users only the issues meant for them.
// Stateless apart from the route-loader seam (guarded by its own mutex); any thread may call.
#pragma once

#include "core/json.h"

#include <functional>
#include <optional>
#include <string>

namespace kovra::plans {

struct LintInput {
  std::string stock_code;
  std::optional<std::string> plan_text;  // absent: read from the plan file when auto_load
  std::optional<Json> route;             // absent (or null): read for the current mode when auto_load
  bool auto_load = true;
  std::optional<bool> has_position;             // does the account hold the stock; unknown when absent
  std::optional<double> current_position_pct;   // the stock's share of total assets; unknown when absent
};

// The issues ({code, severity, msg, hint, audience}) in rule order.
Json lint_plan(const LintInput& input);

// True when any issue has severity "error".
bool has_error(const Json& issues);

// How auto-load finds the stock's route for a kind ("live" or "sim"): nothing when there is
// none. The default reads the route document of the current user; tests and the route store
// may replace it. An empty function restores the default.
using RouteLoader = std::function<std::optional<Json>(const std::string& stock_code, const std::string& kind)>;
void set_route_loader(RouteLoader loader);

}  // namespace kovra::plans
