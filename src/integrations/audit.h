// The IM audit log: one JSON line per inbound message the bot accepts or refuses and per pairing
// attempt, appended to `audit.log` in the user's integrations directory. Appends are single
// short writes of a whole line and never fail the caller; reading copes with a large file by
// reading only its tail. Stateless; any thread may call.
#pragma once

#include "core/json.h"

#include <string>
#include <string_view>
#include <vector>

namespace kovra::integrations {

inline constexpr size_t kAuditTextChars = 500;
inline constexpr uintmax_t kAuditTailThreshold = 5 * 1024 * 1024;
inline constexpr uintmax_t kAuditTailBytes = 1024 * 1024;

struct AuditEntry {
  std::string channel = "feishu";
  std::string open_id;
  std::string display;
  std::string text;
  std::string outcome = "accepted";
  std::vector<std::string> tools;
  std::string note;
};

// Appends one record (text cut to 500 characters). An error is one line on standard error.
void audit_log(std::string_view user_id, const AuditEntry& entry);
// The last `limit` (at least 1) records, newest first; a missing or unreadable file gives [].
Json read_recent_audit(std::string_view user_id, size_t limit = 100);

}  // namespace kovra::integrations
