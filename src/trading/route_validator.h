// The hard check on a route before it is attached or its parameters change. Routes are mostly
// written by the chat agent, so every problem becomes a structured error (field, got, msg and,
// where obvious, suggested) that the agent can act on; nothing throws. Checks only what a
// machine can decide for certain. Stateless apart from reading the strategy catalogue; any
// thread may call.
#pragma once

#include "core/json.h"

#include <string>

namespace kovra::trading::route_validator {

// The strategy whose custom params carry a list of price stages.
inline constexpr const char* kPriceTargetKey = "PriceTarget";

// Result: {"ok": bool, "errors": [{field, got, msg, suggested?}], "warnings": []}.
// Arguments are the values as received (null when absent).
Json validate_attach(const Json& stock_code, const Json& strategy_key, const Json& max_position_pct,
                     const Json& stop_loss_pct, const Json& custom_params);

// Only the stage list of the price-target strategy; code and key are not checked.
Json validate_update_custom_params(const Json& stock_code, const Json& strategy_key,
                                   const Json& custom_params);

// One line: "<field>=<got literal> <msg>; ..." (texts quoted, numbers bare, null as None).
std::string summary(const Json& result);

// The literal form of a received value used in messages.
std::string literal(const Json& value);

}  // namespace kovra::trading::route_validator
