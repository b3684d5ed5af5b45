// Routes of the trading preferences ("/api/local/preferences"): get, save, append-entry, clear.
// Answers are built by hand: success {"code":200,"data":{content, char_count, char_limit,
// exists}} without "msg"; failures {"code","msg"} (plus char_count/char_limit for the length
// limit); no user answers 401 "未登录" with data null.
#include "core/errors.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/text.h"
#include "server/route_groups.h"
#include "workspace/preferences.h"

#include <filesystem>
#include <system_error>

namespace kovra::workspace {

namespace {

using http::Request;
using http::Response;

Response success(const std::string& content, bool exists) {
  Json data{{"content", content},
            {"char_count", text::length(content)},
            {"char_limit", kPreferencesCharLimit},
            {"exists", exists}};
  return http::json_response(Json{{"code", 200}, {"data", std::move(data)}});
}

Response failure(int status, const std::string& msg) {
  return http::json_response(Json{{"code", status}, {"msg", msg}}, status);
}

Response over_limit(const std::string& msg, size_t count) {
  return http::json_response(Json{{"code", 400},
                                  {"msg", msg},
                                  {"char_count", count},
                                  {"char_limit", kPreferencesCharLimit}},
                             400);
}

// Runs a handler body, answering the no-user error and anything unexpected in this group's shape.
template <class F>
Response guarded(F&& body) {
  try {
    return body();
  } catch (const NoUserError&) {
    return http::json_response(Json{{"code", 401}, {"msg", "未登录"}, {"data", nullptr}}, 401);
  } catch (const std::exception& e) {
    return failure(500, e.what());
  }
}

Response get_preferences(const Request&) {
  return guarded([] {
    auto file = read_preferences_file(paths::preferences_path());
    if (!file.ok()) return failure(500, file.error);
    return success(file.content, file.exists);
  });
}

Response save_preferences(const Request& req) {
  return guarded([&req] {
    Json content = "";
    if (!req.body.empty()) {
      auto body = req.json();
      // A body that is not a JSON object must not be taken for "no content" and wipe the file.
      if (!body || !body->is_object()) return failure(400, "content 必须是字符串");
      if (body->contains("content")) content = (*body)["content"];
    }
    if (!content.is_string()) return failure(400, "content 必须是字符串");
    const std::string text = content.get<std::string>();
    if (size_t n = text::length(text); n > kPreferencesCharLimit)
      return over_limit("内容超字符上限 (" + std::to_string(n) + " > " +
                            std::to_string(kPreferencesCharLimit) + "). 请先摘要合并 / 删冗余条目再写.",
                        n);
    if (auto refused = scan_preferences(text)) return failure(400, *refused);
    if (Status written = file_system().write_atomic(paths::preferences_path(), text); !written.ok())
      return failure(500, written.error().describe());
    return success(text, true);
  });
}

// A body field as text for the append: strings as sent, anything else as absent.
std::string body_text(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Response append_entry(const Request& req) {
  return guarded([&req] {
    Json body = req.json().value_or(Json::object());
    auto result = append_preference_entry(paths::preferences_path(), body_text(body, "section"),
                                          body_text(body, "observation"));
    if (result.over_limit) return over_limit(result.message, text::length(result.content));
    if (result.status != 200) return failure(result.status, result.message);
    return success(result.content, true);
  });
}

Response clear_preferences(const Request&) {
  return guarded([] {
    std::error_code ec;
    std::filesystem::remove(paths::preferences_path(), ec);
    if (ec) return failure(500, ec.message());
    return success("", false);
  });
}

}  // namespace

void register_preferences_routes(http::Router& r) {
  r.get("/api/local/preferences/get", get_preferences);
  r.post("/api/local/preferences/save", save_preferences);
  r.post("/api/local/preferences/append-entry", append_entry);
  r.post("/api/local/preferences/clear", clear_preferences);
}

}  // namespace kovra::workspace
