// Routes of the stock watchlist ("/api/trade/watchlist") and the sector watchlist
// ("/api/trade/quarro/sector-watchlist"). They keep the cloud-era paths the UI calls and win
// over the "/api/trade/{path:path}" forwarder by specificity; a method they do not accept
// falls through to the forwarder. Every change reads the whole file and writes it back; an
// unreadable file answers 500 and is never written.
#include "cloud/stock_codes.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "http/envelope.h"
#include "server/route_groups.h"
#include "workspace/watchlist.h"

namespace kovra::workspace {

namespace {

using http::Request;
using http::Response;

// A body field as text: strings as sent, numbers in their JSON form (a code sent as 700),
// anything else as empty.
std::string field_text(const Json& body, const char* key) {
  // Example: {"stock_code": 700} gives "700", while {"stock_code": true} or a list gives empty
  // text, which the callers then reject as an empty field.
  if (!body.is_object()) return {};
  auto it = body.find(key);
  if (it == body.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

// A missing or unparsable body, or one that is not an object (a JSON list, say), becomes {}, so
// the handlers can call contains and operator[] on it without type checks; required fields then
// fail their own empty checks.
Json request_body(const Request& req) {
  auto body = req.json();
  return body && body->is_object() ? std::move(*body) : Json::object();
}

// The success response is built by the caller, but it is returned only when the whole-document
// write succeeds; otherwise the I/O error text goes out with status 500.
Response write_or_fail(const std::filesystem::path& path, const Json& doc, Response on_success) {
  if (Status written = write_json_file(path, doc); !written.ok())
    return http::fail(Error::io(written.error().describe()), 500);
  return on_success;
}

Response with_summary(Json data, size_t count, const std::string& what) {
  Json env = http::envelope(200, "ok", std::move(data));
  // Example: count 3 gives "3 " followed by `what`; count 0 gives the fixed empty-array text
  // instead.
  env["summary"] = count == 0 ? std::string("无数据 (空数组)") : std::to_string(count) + " " + what;
  return http::send_envelope(env);
}

// Both sides are upper-cased, so "aapl.us" in the file matches the code "AAPL.US"; an entry that
// is not an object never matches.
bool same_code(const Json& entry, const std::string& code) {
  return entry.is_object() &&
         text::to_upper_ascii(json_string(entry, "stock_code")) == text::to_upper_ascii(code);
}

// ---- stock watchlist ----

Response list_stocks(const Request&) {
  // Unlike load_codes, this lists hidden entries too, because only non-objects are skipped;
  // is_active is reported as true when the key is absent.
  auto doc = read_watchlist_document(paths::watchlist_path(), WatchlistKind::stocks);
  if (!doc) return http::fail(500, kWatchlistDamaged);
  Json out = Json::array();
  for (const auto& e : (*doc)["items"]) {
    if (!e.is_object()) continue;
    std::string code = json_string(e, "stock_code");
    std::string name = json_string(e, "stock_name");
    // stock_code, sector and created_at are copied as stored (null when absent); only stock_name
    // falls back, to the code, when it is empty.
    out.push_back(Json{{"stock_code", e.value("stock_code", Json())},
                       {"stock_name", name.empty() ? code : name},
                       {"sector", e.value("sector", Json())},
                       {"is_active", e.contains("is_active") ? e["is_active"] : Json(true)},
                       {"created_at", e.value("created_at", Json())}});
  }
  size_t n = out.size();
  return with_summary(std::move(out), n, "条自选股");
}

Response add_stock(const Request& req) {
  Json body = request_body(req);
  // The code is normalised once, and that form is what gets matched, stored and echoed back.
  std::string code = cloud::normalize_stock_code(field_text(body, "stock_code"));
  if (code.empty()) return http::fail(400, "stock_code 不能为空");
  std::string name = text::trim(field_text(body, "stock_name"));

  auto path = paths::watchlist_path();
  auto doc = read_watchlist_document(path, WatchlistKind::stocks);
  if (!doc) return http::fail(500, kWatchlistDamaged);
  // The document is edited in place, so any other top-level keys read from the file are written
  // back unchanged.
  Json& items = (*doc)["items"];
  bool found = false;
  for (auto& e : items) {
    if (!same_code(e, code)) continue;
    // Re-adding restores a hidden entry in place; its position and created_at stay.
    e["is_active"] = true;
    // A blank name leaves the stored name alone rather than replacing it with the code.
    if (!name.empty()) e["stock_name"] = name;
    found = true;
    break;
  }
  if (!found) {
    items.push_back(Json{{"stock_code", code},
                         {"stock_name", name.empty() ? code : name},
                         {"sector", nullptr},
                         {"is_active", true},
                         {"created_at", clock::now_iso()}});
  }
  // The reply echoes the sent name, or the code when none was sent, even when an existing entry
  // kept an older stored name.
  return write_or_fail(path, *doc,
                       http::ok(Json{{"stock_code", code}, {"stock_name", name.empty() ? code : name}},
                                "添加成功"));
}

Response update_stock(const Request& req) {
  std::string code = cloud::normalize_stock_code(req.param("stock_code"));
  Json body = request_body(req);
  // A body without is_active makes the entry active; a value that is present goes by its
  // json_truthy result.
  bool active = body.contains("is_active") ? json_truthy(body["is_active"]) : true;

  auto path = paths::watchlist_path();
  auto doc = read_watchlist_document(path, WatchlistKind::stocks);
  if (!doc) return http::fail(500, kWatchlistDamaged);
  bool found = false;
  // Only the first matching entry changes; the loop stops there.
  for (auto& e : (*doc)["items"]) {
    if (!same_code(e, code)) continue;
    e["is_active"] = active;
    found = true;
    break;
  }
  if (!found) return http::fail(404, "未找到该自选股: " + code);
  return write_or_fail(path, *doc, http::ok(nullptr, "更新成功"));
}

Response delete_stock(const Request& req) {
  std::string code = cloud::normalize_stock_code(req.param("stock_code"));
  auto path = paths::watchlist_path();
  auto doc = read_watchlist_document(path, WatchlistKind::stocks);
  if (!doc) return http::fail(500, kWatchlistDamaged);
  // Hard delete: every entry with the code, duplicates included, is dropped. This differs from the
  // soft delete of sectors.
  Json kept = Json::array();
  for (auto& e : (*doc)["items"])
    if (!same_code(e, code)) kept.push_back(std::move(e));
  // Equal sizes mean nothing matched, so the 404 returns before anything is written.
  if (kept.size() == (*doc)["items"].size()) return http::fail(404, "未找到该自选股: " + code);
  (*doc)["items"] = std::move(kept);
  return write_or_fail(path, *doc, http::ok(nullptr, "删除成功"));
}

// ---- sector watchlist ----

Response list_sectors(const Request&) {
  auto doc = read_watchlist_document(paths::sector_watchlist_path(), WatchlistKind::sectors);
  if (!doc) return http::fail(500, kSectorWatchlistDamaged);
  Json out = Json::array();
  for (const auto& e : (*doc)["items"]) {
    // Unlike list_stocks, hidden sector entries are left out of the list.
    if (!entry_is_active(e)) continue;
    Json type = e.value("item_type", Json());
    out.push_back(Json{{"item_name", e.value("item_name", Json())},
                       {"item_type", json_truthy(type) ? type : Json("sector")},
                       {"notes", e.value("notes", Json())},
                       {"pct_today", nullptr},  // not computed here; the UI tolerates null
                       {"created_at", e.value("created_at", Json())}});
  }
  size_t n = out.size();
  return with_summary(std::move(out), n, "条自选板块/概念");
}

Response add_sector(const Request& req) {
  Json body = request_body(req);
  std::string name = text::trim(field_text(body, "item_name"));
  if (name.empty()) return http::fail(400, "item_name 不能为空");
  std::string type = "sector";
  // Examples: an absent or falsy item_type stays "sector"; "  concept " trims to "concept"; a
  // blank string falls back to "sector"; a truthy number becomes "?" and is rejected with a 400.
  if (body.contains("item_type") && json_truthy(body["item_type"])) {
    // A value that is not text can never be one of the two types.
    type = body["item_type"].is_string() ? text::trim(body["item_type"].get<std::string>()) : "?";
    if (type.empty()) type = "sector";
  }
  if (type != "sector" && type != "concept")
    return http::fail(400, "item_type 必须是 sector 或 concept");
  // notes keeps any truthy JSON value exactly as sent; anything else is stored as "".
  Json notes = body.contains("notes") && json_truthy(body["notes"]) ? body["notes"] : Json("");

  auto path = paths::sector_watchlist_path();
  auto doc = read_watchlist_document(path, WatchlistKind::sectors);
  if (!doc) return http::fail(500, kSectorWatchlistDamaged);
  Json& items = (*doc)["items"];
  bool found = false;
  for (auto& e : items) {
    // Sectors match on the exact item_name, case included, unlike the case-insensitive stock
    // codes.
    if (!e.is_object() || json_string(e, "item_name") != name) continue;
    // Re-adding reactivates the entry and overwrites its notes and type, but keeps its position
    // and created_at.
    e["is_active"] = true;
    e["notes"] = notes;
    e["item_type"] = type;
    found = true;
    break;
  }
  if (!found) {
    items.push_back(Json{{"item_name", name},
                         {"item_type", type},
                         {"notes", notes},
                         {"is_active", true},
                         {"created_at", clock::now_iso()}});
  }
  return write_or_fail(path, *doc, http::ok(Json{{"item_name", name}, {"item_type", type}}));
}

// Soft delete: the entry stays, hidden, so a later add brings it back with its created_at.
Response delete_sector(const Request& req) {
  // The path parameter is compared as given, with no trimming, while add_sector stores trimmed
  // names.
  const std::string& name = req.param("item_name");
  auto path = paths::sector_watchlist_path();
  auto doc = read_watchlist_document(path, WatchlistKind::sectors);
  if (!doc) return http::fail(500, kSectorWatchlistDamaged);
  for (auto& e : (*doc)["items"]) {
    if (!e.is_object() || json_string(e, "item_name") != name) continue;
    e["is_active"] = false;
    // The write happens on the first match and the handler returns; an entry that is already
    // hidden is still written and answers success.
    return write_or_fail(path, *doc, http::ok());
  }
  return http::fail(404, "未找到该自选: " + name);
}

}  // namespace

void register_watchlist_routes(http::Router& r) {
  r.get("/api/trade/watchlist", list_stocks);
  r.post("/api/trade/watchlist", add_stock);
  // {stock_code} is the name that update_stock and delete_stock read back through req.param.
  r.put("/api/trade/watchlist/{stock_code}", update_stock);
  r.del("/api/trade/watchlist/{stock_code}", delete_stock);
}

// There is no PUT route for sectors: DELETE hides an entry and POST shows it again.
void register_sector_watchlist_routes(http::Router& r) {
  r.get("/api/trade/quarro/sector-watchlist", list_sectors);
  r.post("/api/trade/quarro/sector-watchlist", add_sector);
  r.del("/api/trade/quarro/sector-watchlist/{item_name}", delete_sector);
}

}  // namespace kovra::workspace
