// Pairing codes: the web UI asks for a one-time 6-digit code, the user sends "/bind <code>" to
// the bot, and the bot has it verified here; success binds the sender's open id. Attempts are
// counted per local user, not per sender, so strangers cannot spread guesses over several
// accounts: 3 wrong codes lock the user for 600 s, and once the count has reached 3 each
// further wrong code locks again. Only a successful pairing (or a restart) clears the count.
//
// State lives in memory only, in one process-wide table under one lock; times come from the
// clock seam (core/clock.h) and codes from a secure random source (replaceable by tests).
#pragma once

#include "core/json.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kovra::integrations {

inline constexpr double kPairingCodeSeconds = 60;
inline constexpr int kPairingMaxAttempts = 3;
inline constexpr double kPairingLockSeconds = 600;

// {code, expires_in, locked, locked_remaining}
Json issue_pairing_code(std::string_view user_id);
// {ok, msg}; every attempt is audited with the text "/bind ******" (never the code).
Json verify_pairing_code(std::string_view user_id, std::string_view code, std::string_view open_id,
                         std::string_view display_name = {});
// {has_active_code, expires_in, locked, locked_remaining}; never the code.
Json pairing_status(std::string_view user_id);
// Invalidates the live code; attempts and a running lock stay.
void revoke_pairing_code(std::string_view user_id);

// "000007" for 7.
std::string format_pairing_code(uint32_t number);
// Tests: replace the random draw (0..999999); an empty function restores the secure one. Also
// forgets every user's pairing state.
void set_pairing_draw_for_tests(std::function<uint32_t()> draw);

}  // namespace kovra::integrations
