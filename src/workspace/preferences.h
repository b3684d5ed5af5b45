// The user's trading preferences: a short Markdown note (preferences.md, per user and mode)
// that the chat agent learns in conversation and the user may edit. Its text goes into the
// agent's system prompt, so every write is bounded (1500 code points) and scanned for
// invisible characters and injection/exfiltration patterns first.
//
// Appends are read-modify-write and the agent may issue several at once, so they run under
// the preference lock: a process-wide mutex (g_preferences_mutex in the .cpp) and, inside it,
// an exclusive lock on "preferences.md.lock" beside the file, which also serialises appends
// from another process. Whole-text saves and clears do not take it (last writer wins).
// All functions may be called from any thread.
#pragma once

#include "core/fs.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::workspace {

inline constexpr size_t kPreferencesCharLimit = 1500;

inline constexpr const char* kPreferencesHeader =
    "# 我的交易偏好\n\n> 由 AI 在对话中观察总结, 用户可在用户中心编辑. 字符上限 1500, 满了 AI "
    "自动摘要合并.\n";

// The four section names an append may target, in their display order.
const std::vector<std::string>& preference_sections();

// nullopt when the text may be stored; otherwise the refusal message (an invisible character,
// or the first threat pattern that matches, named by its identifier).
std::optional<std::string> scan_preferences(std::string_view text);

// The text after adding one observation under a section (pure; see preferences.cpp for the
// layout rules). Duplicate bullets are skipped; a blank observation leaves the text as it was.
std::string append_observation(std::string_view current, std::string_view section,
                               std::string_view observation);

struct PreferencesFile {
  bool exists = false;
  std::string content;  // the text, a leading byte-order mark removed
  std::string error;    // set when the file exists but cannot be read as UTF-8 text
  bool ok() const { return error.empty(); }
};

// Reads the preferences file at `path`: missing gives exists=false and empty content.
PreferencesFile read_preferences_file(const std::filesystem::path& path);

// The preferences text of a user and mode (the caller's when omitted): empty when there is no
// file. Throws RuntimeError when the file exists but cannot be read, so a damaged file is never
// taken for an empty one; throws NoUserError when no user can be resolved.
std::string read_preferences(std::string_view user_id = {}, std::string_view mode = {});

struct AppendResult {
  int status = 200;          // 200, 400 or 500
  std::string message;       // the refusal or error when status != 200
  std::string content;       // the new text on success, or the rejected text on an over-limit
  bool over_limit = false;   // the refusal is the length limit (answers carry char_count)
};

// Adds one observation under the preference lock: validates the section and observation,
// reads the current text (an unreadable file is an error, never overwritten), computes the new
// text, checks the limit and the scan, and writes it atomically.
AppendResult append_preference_entry(const std::filesystem::path& path, std::string_view section,
                                     std::string_view observation);

// Holds the preference lock for a preferences file. Not re-entrant: take it once, around the
// whole read-modify-write.
class PreferencesLock {
 public:
  explicit PreferencesLock(const std::filesystem::path& preferences_path);
  PreferencesLock(const PreferencesLock&) = delete;
  PreferencesLock& operator=(const PreferencesLock&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
  FileLock file_lock_;  // released before guard_ (members go in reverse order)
};

}  // namespace kovra::workspace
