// Chat sessions as JSON Lines files: a metadata line ({"_type":"metadata", key, created_at,
// updated_at, metadata{title, title_source?, project_key?}}) followed by the conversation's
// messages in OpenAI chat shape, each with the `ts` of the append that wrote it.
// One directory per user and mode (paths::sessions_root); the file name is the session key with
// ":" written as "%3A" (a colon is a stream separator on Windows) plus ".jsonl".
//
// Threads: request threads, the chat turn's agent thread and the title writer call these
// concurrently. Every read-modify-write (append, placeholder, rename) holds the lock of its
// (user id, session key) pair; reads take no lock and rely on rewrites replacing the file by an
// atomic rename. The lock is in-process only.
#pragma once

#include "core/errors.h"
#include "core/json.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kovra::agent {

// An invalid session key or user id (the route answers 400).
class SessionInputError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// load_session of a session without a file (the route answers 404).
class SessionNotFoundError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

inline constexpr size_t kAutoTitleChars = 30;

// Throw SessionInputError with the exact message when the value breaks the rule.
void check_session_key(std::string_view key);
void check_user_id(std::string_view user_id);

// "web:abc" -> "web%3Aabc.jsonl"
std::string session_file_name(std::string_view key);
// The session's file; checks both ids. An empty mode resolves by the caller's identity.
std::filesystem::path session_path(std::string_view user_id, std::string_view key, std::string_view mode = {});

// The placeholder title cut from a user's message: trimmed, line feeds as spaces, the first 30
// characters plus "..." when longer.
std::string auto_title(std::string_view text);

void append_messages(std::string_view user_id, std::string_view key, const Json& messages,
                     std::string_view auto_title_from = {}, std::string_view project_key = {},
                     std::string_view mode = {});
void ensure_session_with_placeholder(std::string_view user_id, std::string_view key,
                                     std::string_view user_message = {}, std::string_view fixed_title = {},
                                     std::string_view mode = {});
bool session_jsonl_exists(std::string_view user_id, std::string_view key, std::string_view mode = {});
Json list_sessions(std::string_view user_id, std::string_view mode = {});
Json load_session(std::string_view user_id, std::string_view key, std::string_view mode = {});
// The same document as load_session, as compact JSON text appended to `out`: built line by line
// from the file, so a long session is never held in memory as one tree of messages.
void append_session_json(std::string& out, std::string_view user_id, std::string_view key,
                         std::string_view mode = {});
bool delete_session(std::string_view user_id, std::string_view key, std::string_view mode = {});
std::optional<Json> read_session_metadata(std::string_view user_id, std::string_view key,
                                          std::string_view mode = {});
// Sets the title (trimmed; empty clears it) unless a guard set is given and the current title
// source (absent counts as "") is not in it. True when written.
bool rename_session(std::string_view user_id, std::string_view key, std::string_view title,
                    std::string_view source = "user",
                    const std::optional<std::set<std::string>>& only_if_source = std::nullopt,
                    std::string_view mode = {});

}  // namespace kovra::agent
