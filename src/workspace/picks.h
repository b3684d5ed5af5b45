// Stock picks: short-lived screening results the chat agent saves for the UI's board
// ("open:picks/<token>"). Picks belong to the user (shared by both modes) and live in
// picks.json in the user's directory as {"picks": {token: pick}}; a pick expires 24 hours after
// its creation and is removed by the first request that sees it expired. The file is
// throw-away state: a missing or unparsable file reads as empty and the next write replaces it.
// Every file access runs under one process-wide mutex (g_picks_mutex in the .cpp), for all
// users. Functions may be called from any thread.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kovra::workspace {

inline constexpr long long kPickLifetimeSeconds = 86400;
inline constexpr size_t kPickTitleLimit = 100;
inline constexpr size_t kPickTextLimit = 500;  // condition and each reason
inline constexpr size_t kPickMaxStocks = 200;

// Validates a creation request and builds the pick with trimmed fields, a fresh random token
// and its times (from the business clock). Returns the refusal message instead when the
// request is invalid; problems are reported one at a time, in a fixed order.
std::optional<std::string> build_pick(const Json& body, Json& pick);

// Store operations on one user's picks file. Each loads the file, drops expired picks and
// writes the file back when it must; a failed write throws RuntimeError with the reason.
void store_pick(const std::filesystem::path& file, const Json& pick);
std::optional<Json> find_pick(const std::filesystem::path& file, const std::string& token);
// Summaries {token, title, condition, stock_count, created_at, expires_at}, newest first.
Json list_picks(const std::filesystem::path& file);
// Whether the pick existed; the file is written either way.
bool delete_pick(const std::filesystem::path& file, const std::string& token);

}  // namespace kovra::workspace
