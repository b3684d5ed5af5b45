// Routes of the machine, not of a user: the login-token file, the settings page and the
// self-update. None of them needs a user.
#include "server/route_groups.h"

#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/stamped_cache.h"
#include "http/envelope.h"
#include "http/sse.h"
#include "settings/machine_settings.h"
#include "settings/release.h"

#include <mutex>

namespace kovra::settings {

namespace {

http::Response save_token(const http::Request& req) {
  Json body = req.json().value_or(Json::object());
  std::string token;
  if (body.is_object() && body.contains("token") && !body["token"].is_null()) {
    if (!body["token"].is_string()) return http::fail(400, "token 须为字符串");
    token = body["token"].get<std::string>();
  }
  // The file is a credential: created 0600 so that no other account can read it, even briefly.
  if (Status written = file_system().write_atomic(paths::auth_token_path(), token, 0600); !written.ok()) {
    log::get("settings")->error("[settings] auth_token 写入失败: {}", written.error().describe());
    return http::fail(500, "写入 auth_token 失败: " + written.error().describe());
  }
  return http::ok();
}

std::string damaged_message(const std::string& why) {
  return "settings.json 已损坏 (" + why + "), 请修复或删除该文件后重试";
}

// The answer while settings.json is unchanged: the UI asks for it on every page. Saves through
// this server clear it; an edit by hand shows within a second.
StampedCache<http::Response> g_settings_answer(4, std::chrono::seconds(1));

http::Response get_settings(const http::Request&) {
  return g_settings_answer.get(paths::settings_path_to_read(), [] {
    if (auto damage = settings_file_damage()) return std::pair{http::fail(500, damaged_message(*damage)), false};
    return std::pair{http::ok(load_settings()), true};
  });
}

// One update at a time: each reads the file, merges and writes it back, so two at once would
// lose the first one's keys.
std::mutex settings_update_mutex;

http::Response post_settings(const http::Request& req) {
  Json body = req.json().value_or(Json::object());
  std::lock_guard lock(settings_update_mutex);
  // A damaged file is never replaced by defaults: the user's other settings are in it.
  if (auto damage = settings_file_damage()) return http::fail(500, damaged_message(*damage));
  Json current = load_settings();
  if (auto refused = apply_update(current, body)) return http::fail(400, *refused);
  const Status written = write_json_file(paths::settings_path(), current);
  g_settings_answer.clear();
  if (!written.ok()) return http::fail(500, "保存 settings.json 失败: " + written.error().describe());
  return http::ok();
}

}  // namespace

void register_routes(http::Router& r) {
  paths::root_shared();  // the data root exists from start-up on
  r.post("/api/local/save-token", save_token);
  r.get("/api/local/settings", get_settings);
  r.post("/api/local/settings", post_settings);
  r.get("/api/local/release/check", [](const http::Request&) { return http::ok(release_check()); });
  r.get("/api/local/release/latest", release_latest);
  r.get("/api/local/release/download",
        [](const http::Request&) { return http::sse_response(release_download); });
  r.post("/api/local/release/apply", [](const http::Request&) { return release_apply(); });
}

}  // namespace kovra::settings
