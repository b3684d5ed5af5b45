// What the server puts in front of the user's message on each chat turn: the time line with
// the market sessions, the recognised stocks with their quotes, and on a session's first
// message the trading preferences, the selected stock's context (account, risk limits, plan
// line) or the account snapshot, and the project context or the routing protocol.
//
// Every data source may fail without failing the turn: a block then says what is unknown (risk
// settings, plan, preferences, positions) or is left out (recognition, quotes, calendar). The
// headings are read by programs (the history trim looks for the preferences marker) and must
// stay as they are.
//
// build_payload and build_preferences_block resolve the user and mode from the caller's identity,
// so they run on the request thread. The data readers are replaceable for tests
// (set_context_sources_for_tests); the installed readers are shared by all threads.
#pragma once

#include "core/clock.h"
#include "core/json.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::agent {

inline constexpr const char* kPreferencesHeading =
    "[当前用户交易偏好 — 出方案 (仓位/止损/止盈/策略选型) 必须贴合]";
inline constexpr const char* kQuotesHeading = "[此刻行情 — 已经给你了, 不用再调实时行情工具]";
inline constexpr const char* kRoutingProtocolHeading = "[智能归档协议]";
inline constexpr const char* kProjectContextHeading = "[项目上下文]";
inline constexpr const char* kUserMessageHeading = "[用户消息]";

struct PayloadInputs {
  std::string message;
  std::string project_key;
  std::string project_name;
  bool is_first_message = false;
  std::string mentions_context;  // the UI's text about @-mentioned items, placed as given
  Json current_view = nullptr;   // the UI snapshot; `selected` {type, key, name} matters here
  std::string user_jwt;
  std::string backend_url;
};

// The text the agent receives as the user message of this turn.
std::string build_payload(const PayloadInputs& in);

// "[当前时间] 今天是 ..." with the market sessions when the calendar can tell them.
std::string build_time_line(clock::SysTime now);

// The preferences block of the caller's user and mode: the block, the read-failure lines, or
// "" when there is no preferences text.
std::string build_preferences_block();

// The quotes block for the recognised stocks (detect_all's `stocks`), or "".
std::string format_quote_hint(const Json& stocks);

// "[<name> (<code>) 当前运行时上下文]" with the account, risk limits and plan line.
std::string build_stock_context_block(std::string_view code, std::string_view name,
                                      std::string_view user_jwt, std::string_view backend_url);

// The live account snapshot block, "" in simulated mode or when there is nothing to show.
std::string build_account_snapshot_block(std::string_view user_jwt);

// The routing protocol block shown on the first message of an unbound session.
const std::string& routing_protocol_block();

// The plan line of a stock for the caller's user and mode.
std::string plan_line(std::string_view code);

// Money as the model reads it: from 10000 on "1.23万", below with thousands separators.
std::string format_money(double amount);

// The live account as the context blocks need it.
struct LiveAccount {
  Json asset = nullptr;           // the account object, or null when there is none
  Json positions = Json::array(); // position objects (stock_code, volume, cost_price, ...)
};

// A quote of the IBKR mirror: the record ({lastPrice, lastClose, open, high, low, ...}) and
// whether the mirror reported itself connected (a disconnected mirror's prices are closes).
struct MirrorQuote {
  Json record = Json::object();
  bool connected = false;
};

// Where the blocks read their data. Each reader fails soft:
//  - quote: the mirror's quote for an upper-case code, or nothing;
//  - live_account: the live account view (no asset and no positions when it cannot be read);
//  - risk_config: the cloud's risk settings object, or nothing when unknown.
struct ContextSources {
  std::function<std::optional<MirrorQuote>(const std::string& code)> quote;
  std::function<LiveAccount()> live_account;
  std::function<std::optional<Json>(std::string_view user_jwt, std::string_view backend_url)> risk_config;
};

// The built-in readers.
ContextSources default_context_sources();
// Replaces the readers until called again with nothing. Tests only.
void set_context_sources_for_tests(std::optional<ContextSources> sources);

}  // namespace kovra::agent
