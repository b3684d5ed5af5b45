// The WeCom group-robot sender: posts a text message to the robot's webhook address. One-way;
// nothing is received from WeCom. Each webhook may send at most 20 messages in a sliding 60 s
// window (kept in memory under one lock, times from the clock seam); a refused message makes no
// network call. Any thread may call.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::integrations {

inline constexpr size_t kWecomContentChars = 4000;
inline constexpr int kWecomRateLimit = 20;
inline constexpr double kWecomRateWindowSeconds = 60;

struct SendOutcome {
  bool ok = false;
  std::string error;  // empty on success
};

// The address must already have passed is_allowed_webhook (config.h); the sender refuses any
// other address as well, so it can never be made to call an arbitrary host.
SendOutcome send_wecom_text(std::string_view webhook_url, std::string_view content,
                            const std::vector<std::string>& mentioned = {});

// The identity of a webhook in the rate table: the first 16 characters of its key, or a hash of
// the whole address when it has no "?key=".
std::string webhook_rate_id(std::string_view webhook_url);

// Tests: forget every rate window.
void reset_wecom_rate_for_tests();

}  // namespace kovra::integrations
