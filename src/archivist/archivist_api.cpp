// Routes of the archivist ("/api/local/archivist"): the recent writes the web UI shows, and the
// undo of one write. Both act on the ledger of the requesting user and mode only, so an id of
// another user or mode is simply not found.
#include "archivist/action_store.h"
#include "archivist/writer.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "http/envelope.h"
#include "server/route_groups.h"

#include <algorithm>
#include <charconv>

namespace kovra::archivist {

namespace {

using http::Request;
using http::Response;

// The identity a route acts for: the user id and the mode pick the ledger and the projects root
// that every lookup below is confined to.
struct Caller {
  std::string user_id;
  std::string mode;
};

// Returns nullopt only for a missing or unusable user id. A missing or invalid mode never fails
// the request and falls back to kDefaultMode.
std::optional<Caller> caller() {
  auto user = identity::get_request_user_id();
  // a user id that cannot name a folder ("..", "a/b") is no log-in, not a database failure
  if (!user || !identity::is_plain_segment(*user)) return std::nullopt;
  auto mode = identity::get_request_mode();
  return Caller{*user, mode && identity::is_valid_mode(*mode) ? *mode : identity::kDefaultMode};
}

// Succeeds only when the whole string is one base-10 integer that fits in int64. For example "42"
// gives 42 and "-5" gives -5, while "", "12x", "+5" and an overlong number give nullopt.
std::optional<int64_t> parse_int(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Gives the stored path relative to the caller's projects root, with forward slashes, for example
// root/stocks/a.md gives "stocks/a.md". It gives an empty string when the path climbs out of the
// root (the relative path starts with ".."), when lexically_relative cannot relate the two, or
// when resolving the root throws.
std::string file_rel(const std::string& file_path, const Caller& who) {
  try {
    const auto root = paths::projects_root(who.user_id, who.mode).lexically_normal();
    const auto rel = std::filesystem::path(file_path).lexically_normal().lexically_relative(root);
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return "";
    return rel.generic_string();
  } catch (const std::exception&) {
    return "";
  }
}

// after_md is never sent whole. The preview holds at most 200 characters as text::length counts
// them, with "..." added only when cut, and after_len carries the full length. A reason that is
// not a string, such as null, becomes "".
Json summary(const Json& row, const Caller& who) {
  const std::string after = json_string(row, "after_md");
  const size_t len = text::length(after);
  return Json{{"id", row["id"]},
              {"session_id", row["session_id"]},
              {"action_type", row["action_type"]},
              {"proposal_type", row["proposal_type"]},
              {"project_key", row["project_key"]},
              {"file_name", row["file_name"]},
              {"file_rel", file_rel(json_string(row, "file_path"), who)},
              {"confidence", row["confidence"]},
              {"reason", row["reason"].is_string() ? row["reason"] : Json("")},
              {"after_preview", len <= 200 ? after : text::truncate(after, 200) + "..."},
              {"after_len", len},
              {"created_at", row["created_at"]},
              {"status", row["status"]}};
}

// A since_id that is missing or unparsable becomes 0. limit defaults to 10 and is clamped to
// 1..50, so 500 becomes 50 and 0 becomes 1. status is trimmed and lowercased, so " Reverted "
// selects reverted, and any other value falls back to applied.
Response recent(const Request& req) {
  auto who = caller();
  if (!who) return http::fail(401, "未登录");
  const int64_t since_id = parse_int(req.query("since_id").value_or("")).value_or(0);
  const int64_t limit = std::clamp<int64_t>(parse_int(req.query("limit").value_or("")).value_or(10), 1, 50);
  std::string status = text::to_lower_ascii(text::trim(req.query("status").value_or("")));
  if (status != "applied" && status != "reverted") status = "applied";

  auto store = get_action_store(who->user_id, who->mode);
  if (!store) return http::fail(store.error());
  auto rows = (*store)->list_recent(since_id, static_cast<int>(limit), status);
  if (!rows) return http::fail(rows.error());
  Json items = Json::array();
  for (const Json& row : *rows) items.push_back(summary(row, *who));
  const size_t count = items.size();
  return http::ok(Json{{"items", std::move(items)}, {"count", count}});
}

Response revert(const Request& req) {
  auto who = caller();
  if (!who) return http::fail(401, "未登录");
  const std::string& raw = req.param("id");
  // Only pure digit strings reach parse_int, so "-3" is a 404. "" and a number too large for int64
  // pass the digit test but fail parsing, which is also a 404.
  auto id = raw.find_first_not_of("0123456789") == std::string::npos ? parse_int(raw) : std::nullopt;
  if (!id) return http::fail(404, "记录不存在 (id=" + raw + ")");
  try {
    auto store = get_action_store(who->user_id, who->mode);
    if (!store) return http::fail(store.error(), 500);
    // Looking the id up in this caller's own ledger first turns an unknown id into a 404 instead
    // of an undo failure. Only failures inside revert_action are reported as "Undo" 500s.
    auto row = (*store)->get(*id);
    if (!row) return http::fail(row.error(), 500);
    if (!*row) return http::fail(404, "记录不存在 (id=" + std::to_string(*id) + ")");
    auto result = revert_action(who->user_id, who->mode, *id);
    if (!result) return http::fail(500, "Undo 失败: " + result.error().message);
    return http::ok(std::move(*result));
  } catch (const std::exception& e) {
    return http::fail(500, std::string("Undo 失败: ") + e.what());
  }
}

}  // namespace

void register_routes(http::Router& r) {
  r.get("/api/local/archivist/recent", recent);
  r.post("/api/local/archivist/{id}/revert", revert);
}

}  // namespace kovra::archivist
