// Session titles: after a new session's first message the title writer asks a small model
// through the LLM gateway for a short title of the user's question and, if the placeholder is
// still in place, stores it (source "ai", only over an "auto_truncated" title) and calls back.
// generate_title_async returns at once; the work runs on one of two title-writer workers owned by
// this module (thread name "title-gen-<key>"), sharing nothing with the caller but copies of its
// arguments; with 64 titles already waiting, the new one is dropped (logged) and the placeholder
// stays. It never raises.
#pragma once

#include "core/json.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::agent {

inline constexpr size_t kTitleMaxChars = 10;
inline constexpr size_t kTitleUserMessageChars = 800;

// "用户当前在看: name (key)" / "用户当前在: <page>" / "" from the UI snapshot.
std::string title_context_hint(const Json& current_view);
// [system, user] messages for the gateway.
Json title_messages(std::string_view user_msg, std::string_view hint);
// First line, quotes and brackets stripped, closing punctuation removed, at most 10 characters.
std::string clean_title(std::string_view answer);
// When the old title starts with a stock prefix such as "[00700.HK] ", the new title gets it too.
std::string keep_stock_prefix(std::string_view old_title, std::string_view new_title);

using TitleCallback = std::function<void(const std::string&)>;

// Calls the gateway and stores the title; returns the stored title, or nullopt (logged) when
// the call failed or the title was already locked. Runs on the calling thread.
std::optional<std::string> generate_title(const std::string& user_id, const std::string& session_key,
                                          const std::string& user_msg, const std::string& gateway_url,
                                          const std::string& user_jwt, const std::string& hint,
                                          const std::string& mode, const TitleCallback& on_title_ready);

// The session is stored under `mode`; empty means the caller's mode, resolved here on the
// caller's thread (the worker has no request to resolve it from).
void generate_title_async(const std::string& user_id, const std::string& session_key, const std::string& user_msg,
                          const std::string& gateway_url, const std::string& user_jwt,
                          const Json& current_view = nullptr, TitleCallback on_title_ready = {},
                          const std::string& mode = {});

}  // namespace kovra::agent
