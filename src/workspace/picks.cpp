/*
 * Keeps each user's short-lived stock picks in one JSON file that maps a token to a pick, and
 * offers build, store, find, list and delete on it. build_pick only validates a request body and
 * shapes the pick, touching no file. The other four take the one process-wide mutex, load the
 * whole file through load_picks, prune expired entries with drop_expired and, when they must,
 * rewrite the whole file through save_picks. Because every store call reloads and rewrites under
 * that lock, two of them never interleave inside this process. find_pick and list_picks rebuild
 * their answers field by field with defaults, so a hand-edited entry that lacks a field still
 * yields a complete object.
 */
#include "workspace/picks.h"

#include "core/clock.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace kovra::workspace {

namespace {

// One lock serves all users, so requests for different users also wait on each other.
std::mutex g_picks_mutex;  // guards every read and write of every user's picks file

// Whole seconds of the business clock, floored, so created_at and expires_at are stored as
// integers; a clock at 100.9 s gives 100.
long long now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(clock::now()).time_since_epoch().count();
}

// A request field as text: strings trimmed, numbers in their JSON form, anything else empty.
std::string field_text(const Json& obj, const char* key) {
  // A body that is not an object, such as an array or a string, yields empty for every key, so
  // build_pick refuses it with the title message.
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_string()) return text::trim(it->get<std::string>());
  // Numbers come back through dump(), so 600519 becomes "600519"; booleans, null, arrays and
  // objects count as absent and give empty text.
  if (it->is_number()) return it->dump();
  return {};
}

// Builds a length refusal: over_limit("title", 120, 100) gives "title 超字符上限 (120 > 100)"; n is the
// caller's text::length count.
std::string over_limit(const std::string& what, size_t n, size_t limit) {
  return what + " 超字符上限 (" + std::to_string(n) + " > " + std::to_string(limit) + ")";
}

// The token -> pick object of the file; empty when the file is missing or unusable.
Json load_picks(const std::filesystem::path& file) {
  JsonFile f = read_json_file(file);
  // Only a damaged file is logged; a missing one is normal before the first pick and reads as
  // empty without a warning.
  if (f.state == FileState::damaged)
    log::get("picks_api")->warn("[picks_api] picks 文件读取失败 ({}): {}", file.string(), f.error);
  // A file that parsed but has no object under "picks" also reads as empty, and the next save
  // replaces it.
  if (f.ok() && f.value.is_object() && f.value.contains("picks") && f.value["picks"].is_object())
    return std::move(f.value["picks"]);
  return Json::object();
}

// Drops the picks whose expiry is at or before now (and entries too malformed to have one).
bool drop_expired(Json& picks) {
  // now is read once, so every entry in one pass is judged against the same instant.
  const long long now = now_seconds();
  bool removed = false;
  for (auto it = picks.begin(); it != picks.end();) {
    const Json& p = it.value();
    // The comparison is strict, so a pick whose expires_at equals now is already dead; one created
    // at 1000 lives while now is below 87400.
    bool live = p.is_object() && p.contains("expires_at") && p["expires_at"].is_number() &&
                p["expires_at"].get<double>() > static_cast<double>(now);
    if (live) {
      ++it;
    } else {
      // erase returns the following iterator, which keeps the loop valid while entries are
      // removed.
      it = picks.erase(it);
      removed = true;
    }
  }
  // The result tells readers whether a rewrite is needed, so a read that prunes nothing leaves the
  // file untouched.
  return removed;
}

// The map is wrapped back under "picks", the shape load_picks expects; a failed write becomes a
// RuntimeError carrying the described error.
void save_picks(const std::filesystem::path& file, Json picks) {
  if (Status written = write_json_file(file, Json{{"picks", std::move(picks)}}); !written.ok())
    throw RuntimeError(written.error().describe());
}

size_t stock_count(const Json& pick) {
  // Only a real array is counted; a missing or non-array stocks field counts as 0.
  return pick.contains("stocks") && pick["stocks"].is_array() ? pick["stocks"].size() : 0;
}

}  // namespace

// Checks stop at the first problem, in this order: title present, title length, condition length,
// stocks a non-empty array within kPickMaxStocks, then each stock by index. pick is assigned only
// on success, so a refused request leaves the caller's object as it was.
std::optional<std::string> build_pick(const Json& body, Json& pick) {
  const std::string title = field_text(body, "title");
  const std::string condition = field_text(body, "condition");
  if (title.empty()) return "title 必填 (一句话描述这次选股, 例 '高 ROE 银行股')";
  if (size_t n = text::length(title); n > kPickTitleLimit) return over_limit("title", n, kPickTitleLimit);
  if (size_t n = text::length(condition); n > kPickTextLimit)
    return over_limit("condition", n, kPickTextLimit);

  // body["stocks"] is reached only after contains() has confirmed the key.
  const Json* stocks = body.is_object() && body.contains("stocks") ? &body["stocks"] : nullptr;
  if (!stocks || !stocks->is_array() || stocks->empty()) return "stocks 必须是非空数组";
  if (stocks->size() > kPickMaxStocks)
    return "stocks 数量超上限 (" + std::to_string(stocks->size()) + " > " +
           std::to_string(kPickMaxStocks) + ")";
  Json clean = Json::array();
  std::set<std::string> seen;
  // Each stock needs a non-empty code and name; reason may be empty but is length-limited.
  // Messages name the index, such as "stocks[2].code 不能为空".
  for (size_t i = 0; i < stocks->size(); ++i) {
    const Json& s = (*stocks)[i];
    const std::string at = "stocks[" + std::to_string(i) + "]";
    if (!s.is_object()) return at + " 必须是对象 {code, name, reason}";
    std::string code = field_text(s, "code"), name = field_text(s, "name"),
                reason = field_text(s, "reason");
    if (code.empty()) return at + ".code 不能为空";
    if (name.empty()) return at + ".name 不能为空 (看板要显示中文名)";
    if (size_t n = text::length(reason); n > kPickTextLimit)
      return over_limit(at + ".reason", n, kPickTextLimit);
    // Codes are compared after trimming, so " 600519" and "600519" count as duplicates; the first
    // repeat refuses the whole request.
    if (!seen.insert(code).second) return "stocks 里 code 重复: " + code;
    // Only code, name and reason are kept; any other keys a stock carried are dropped.
    clean.push_back(Json{{"code", code}, {"name", name}, {"reason", reason}});
  }

  // created is read once, so expires_at is exactly created plus the lifetime: 1000 gives 87400.
  const long long created = now_seconds();
  pick = Json{{"token", encoding::random_hex(12)},
              {"title", title},
              {"condition", condition},
              {"stocks", std::move(clean)},
              {"created_at", created},
              {"expires_at", created + kPickLifetimeSeconds}};
  return std::nullopt;
}

void store_pick(const std::filesystem::path& file, const Json& pick) {
  std::lock_guard lock(g_picks_mutex);
  Json picks = load_picks(file);
  drop_expired(picks);
  // pick must already carry a string token, as build_pick gives it; a pick with a token already in
  // the map replaces the old entry.
  picks[pick["token"].get<std::string>()] = pick;
  save_picks(file, std::move(picks));
}

std::optional<Json> find_pick(const std::filesystem::path& file, const std::string& token) {
  std::lock_guard lock(g_picks_mutex);
  Json picks = load_picks(file);
  // The pruning is written back, so the first read that sees an expired pick also removes it from
  // disk.
  if (drop_expired(picks)) save_picks(file, picks);
  auto it = picks.find(token);
  if (it == picks.end()) return std::nullopt;
  const Json& p = it.value();
  // expires_at is read without a default because drop_expired has just kept only entries that hold
  // a numeric one.
  return Json{{"token", p.value("token", Json(token))},
              {"title", p.value("title", Json(""))},
              {"condition", p.value("condition", Json(""))},
              {"stocks", p.value("stocks", Json::array())},
              {"created_at", p.value("created_at", Json())},
              {"expires_at", p["expires_at"]}};
}

Json list_picks(const std::filesystem::path& file) {
  std::lock_guard lock(g_picks_mutex);
  Json picks = load_picks(file);
  if (drop_expired(picks)) save_picks(file, picks);
  Json out = Json::array();
  for (auto it = picks.begin(); it != picks.end(); ++it) {
    const Json& p = it.value();
    // The map key is used when an entry lacks its own token field; created_at defaults to 0 here,
    // while find_pick gives null.
    out.push_back(Json{{"token", p.value("token", Json(it.key()))},
                       {"title", p.value("title", Json(""))},
                       {"condition", p.value("condition", Json(""))},
                       {"stock_count", stock_count(p)},
                       {"created_at", p.value("created_at", Json(0))},
                       {"expires_at", p["expires_at"]}});
  }
  // A non-numeric created_at sorts as 0, so such entries end up last; stable_sort keeps entries
  // with equal times in the order they were listed.
  auto created = [](const Json& s) { return s["created_at"].is_number() ? s["created_at"].get<double>() : 0.0; };
  std::stable_sort(out.begin(), out.end(),
                   [&](const Json& a, const Json& b) { return created(a) > created(b); });
  return out;
}

bool delete_pick(const std::filesystem::path& file, const std::string& token) {
  std::lock_guard lock(g_picks_mutex);
  Json picks = load_picks(file);
  // The token is erased before pruning, so existed is true even for a pick that had expired but
  // was still on disk.
  bool existed = picks.erase(token) > 0;
  drop_expired(picks);
  // The file is written either way, so deleting an unknown token still rewrites it.
  save_picks(file, std::move(picks));
  return existed;
}

}  // namespace kovra::workspace
