/*
 * Keeps a user's Feishu bot settings and WeCom webhook as two JSON files in the integrations
 * directory, each rewritten whole through an atomic write with owner-only permissions. Every
 * change follows one order: load for change (defaults when the file is missing, a conflict error
 * when it is damaged), edit the JSON, then save, which stamps updated_at. Reads for use instead
 * fall back to defaults on any damage, so a broken file looks unconfigured. The app secret is
 * stored only encrypted. Capability names are limited to those in kCapabilityBits.
 */
#include "integrations/config.h"

#include "core/clock.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "integrations/secret_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace kovra::integrations {

using text::trim;
using text::join;

namespace {

// Owner read and write only, passed to write_atomic as the file mode.
constexpr unsigned kPrivateMode = 0600;

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count();
}

fs::path feishu_path(std::string_view user_id) { return paths::integrations_root(user_id) / "feishu.json"; }
fs::path wecom_path(std::string_view user_id) { return paths::integrations_root(user_id) / "wecom.json"; }

Json default_capabilities() {
  Json caps = Json::object();
  for (const auto& bit : kCapabilityBits) caps[std::string(bit.name)] = bit.default_on;
  return caps;
}

// Linear search; nullptr marks an unknown capability name for capability_in and set_capability.
const CapabilityBit* find_bit(std::string_view name) {
  for (const auto& bit : kCapabilityBits)
    if (bit.name == name) return &bit;
  return nullptr;
}

// Gives "" for a non-object, a missing key or a non-string value, so a numeric app_id counts as
// absent.
std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return "";
  const Json& v = obj[key];
  return v.is_string() ? v.get<std::string>() : "";
}

// For a change: the normalised configuration, or an error when the file is damaged (a change
// would replace what the user may still want to rescue).
Result<Json> load_feishu_for_change(std::string_view user_id) {
  const fs::path path = feishu_path(user_id);
  JsonFile file = read_json_file(path);
  if (file.state == FileState::missing) return default_feishu_config();
  // Both unparsable JSON and valid JSON that is not an object (such as an array) are refused.
  if (!file.ok() || !file.value.is_object())
    return Error::conflict(fmt::format("feishu.json 已损坏, 未修改 (请检查或删除该文件后重新配置): {}",
                                       file.ok() ? "不是 JSON 对象" : file.error));
  return normalise_feishu_config(file.value);
}

// Two-space indent with a trailing newline; the replace handler keeps invalid UTF-8 from aborting
// the save.
Status write_private(const fs::path& path, const Json& value) {
  return file_system().write_atomic(path, value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n",
                                    kPrivateMode);
}

// Starts from defaults, and then every stored key overwrites them as is, including unknown keys
// and values of other types.
Json normalise_wecom(const Json& stored) {
  Json out = {{"webhook_url", ""}, {"alert_push_enabled", true}, {"updated_at", 0}};
  if (!stored.is_object()) return out;
  for (auto it = stored.begin(); it != stored.end(); ++it) out[it.key()] = it.value();
  return out;
}

Result<Json> load_wecom_for_change(std::string_view user_id) {
  JsonFile file = read_json_file(wecom_path(user_id));
  if (file.state == FileState::missing) return normalise_wecom(Json());
  if (!file.ok() || !file.value.is_object())
    return Error::conflict(fmt::format("wecom.json 已损坏, 未修改 (请检查或删除该文件后重新配置): {}",
                                       file.ok() ? "不是 JSON 对象" : file.error));
  return normalise_wecom(file.value);
}

Status remove_file(const fs::path& path) { return file_system().remove(path); }

}  // namespace

std::string feishu_base_url() {
  const char* env = std::getenv("KOVRA_FEISHU_BASE_URL");
  std::string url = env && *env ? trim(env) : std::string("https://open.feishu.cn");
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::chrono::milliseconds feishu_retry_floor() {
  const char* env = std::getenv("KOVRA_FEISHU_RETRY_MS");
  // atoi gives 0 for text that is not a number, so that value, like 0 or a negative one, falls
  // back to 1000 ms; "250" gives 250 ms.
  const int ms = env ? std::atoi(env) : 0;
  return std::chrono::milliseconds(ms > 0 ? ms : 1000);
}

Json default_feishu_config() {
  return Json{{"app_id", ""}, {"app_secret_enc", ""}, {"bound_open_ids", Json::array()},
              {"capabilities", default_capabilities()}, {"enabled", false}, {"updated_at", 0}};
}

Json normalise_feishu_config(const Json& stored) {
  Json out = default_feishu_config();
  if (!stored.is_object()) return out;
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    // Capabilities are merged bit by bit below; a wholesale copy would keep unknown names and
    // non-boolean values.
    if (it.key() == "capabilities") continue;
    out[it.key()] = it.value();
  }
  // A stored bound_open_ids that is not an array is replaced by an empty one, so the loops over it
  // can rely on the type.
  if (!out["bound_open_ids"].is_array()) out["bound_open_ids"] = Json::array();
  const Json stored_caps = stored.contains("capabilities") ? stored["capabilities"] : Json();
  // Only known bits are taken, each coerced with json_truthy; unknown names are dropped, and
  // absent bits keep their defaults.
  if (stored_caps.is_object())
    for (const auto& bit : kCapabilityBits)
      if (stored_caps.contains(std::string(bit.name)))
        out["capabilities"][std::string(bit.name)] = json_truthy(stored_caps[std::string(bit.name)]);
  return out;
}

std::optional<Json> read_feishu_config_file(std::string_view user_id) {
  JsonFile file = read_json_file(feishu_path(user_id));
  // A missing file and a damaged one both give nullopt; load_feishu_config then quietly uses the
  // defaults.
  if (!file.ok() || !file.value.is_object()) return std::nullopt;
  return normalise_feishu_config(file.value);
}

Json load_feishu_config(std::string_view user_id) {
  return read_feishu_config_file(user_id).value_or(default_feishu_config());
}

Status save_feishu_config(std::string_view user_id, Json config) {
  // `config` is taken by value, so the stamp and the write never touch the caller's copy.
  config["updated_at"] = now_seconds();
  return write_private(feishu_path(user_id), config);
}

Status set_feishu_credentials(std::string_view user_id, std::string_view app_id, std::string_view app_secret) {
  const std::string id = trim(app_id), secret = trim(app_secret);
  if (id.empty() || secret.empty()) return Error::invalid("app_id / app_secret 不能为空");
  // Loading comes before encryption, so a damaged file is refused before the secret is touched.
  auto config = load_feishu_for_change(user_id);
  if (!config) return config.error();
  auto token = encrypt_secret(secret, user_id);
  if (!token) return token.error();
  (*config)["app_id"] = id;
  (*config)["app_secret_enc"] = *token;
  return save_feishu_config(user_id, std::move(*config));
}

Result<std::optional<std::pair<std::string, std::string>>> get_feishu_credentials(std::string_view user_id) {
  const Json config = load_feishu_config(user_id);
  const std::string id = text_of(config, "app_id"), enc = text_of(config, "app_secret_enc");
  // No credentials is a success with an empty optional; only a failed decryption is an error.
  if (id.empty() || enc.empty()) return std::optional<std::pair<std::string, std::string>>();
  auto secret = decrypt_secret(enc, user_id);
  if (!secret) return secret.error();
  return std::optional(std::pair(id, std::move(*secret)));
}

bool has_feishu_credentials(std::string_view user_id) {
  const Json config = load_feishu_config(user_id);
  // Checks only that both fields are present; the secret is not decrypted, so this can be true
  // while get_feishu_credentials fails.
  return !text_of(config, "app_id").empty() && !text_of(config, "app_secret_enc").empty();
}

// Removes the whole feishu.json, so bindings, capabilities and the enabled flag go as well.
Status clear_feishu_credentials(std::string_view user_id) { return remove_file(feishu_path(user_id)); }

Status add_bound_open_id(std::string_view user_id, std::string_view open_id, std::string_view display_name) {
  // The blank check uses the trimmed id, but the id is compared and stored untrimmed.
  if (trim(open_id).empty()) return Error::invalid("open_id 不能为空");
  auto config = load_feishu_for_change(user_id);
  if (!config) return config.error();
  Json& bindings = (*config)["bound_open_ids"];
  const int64_t now = now_seconds();
  bool found = false;
  // Updates the first entry with this exact open_id: bound_at is refreshed, and the display name
  // changes only when a new one is given; otherwise a new entry is appended.
  for (auto& b : bindings) {
    if (!b.is_object() || text_of(b, "open_id") != open_id) continue;
    b["bound_at"] = now;
    if (!display_name.empty()) b["display_name"] = std::string(display_name);
    found = true;
    break;
  }
  if (!found)
    bindings.push_back(Json{{"open_id", std::string(open_id)}, {"display_name", std::string(display_name)},
                            {"bound_at", now}});
  return save_feishu_config(user_id, std::move(*config));
}

Result<bool> remove_bound_open_id(std::string_view user_id, std::string_view open_id) {
  auto config = load_feishu_for_change(user_id);
  if (!config) return config.error();
  Json kept = Json::array();
  for (const auto& b : (*config)["bound_open_ids"])
    if (!(b.is_object() && text_of(b, "open_id") == open_id)) kept.push_back(b);
  // Nothing matched, so no write happens and updated_at stays as it was; every matching entry is
  // removed, not just the first.
  if (kept.size() == (*config)["bound_open_ids"].size()) return false;
  (*config)["bound_open_ids"] = std::move(kept);
  if (auto saved = save_feishu_config(user_id, std::move(*config)); !saved) return saved.error();
  return true;
}

bool is_bound(std::string_view user_id, std::string_view open_id) {
  if (open_id.empty()) return false;
  // Reads through load_feishu_config, so a damaged file means no bindings and false.
  const Json config = load_feishu_config(user_id);
  for (const auto& b : config["bound_open_ids"])
    if (b.is_object() && text_of(b, "open_id") == open_id) return true;
  return false;
}

// Gives "" both when open_id is not bound and when its entry has no display name.
std::string bound_display_name(std::string_view user_id, std::string_view open_id) {
  const Json config = load_feishu_config(user_id);
  for (const auto& b : config["bound_open_ids"])
    if (b.is_object() && text_of(b, "open_id") == open_id) return text_of(b, "display_name");
  return "";
}

bool capability_in(const Json& config, std::string_view name) {
  const CapabilityBit* bit = find_bit(name);
  if (!bit) return false;
  const Json caps = config.is_object() && config.contains("capabilities") ? config["capabilities"] : Json();
  // A missing capabilities object, or a missing key, falls back to the bit's default.
  if (!caps.is_object() || !caps.contains(std::string(name))) return bit->default_on;
  return json_truthy(caps[std::string(name)]);
}

bool get_capability(std::string_view user_id, std::string_view name) {
  return capability_in(load_feishu_config(user_id), name);
}

Status set_capability(std::string_view user_id, std::string_view name, bool value) {
  // The error lists the known names sorted, so the message is stable whatever the order of
  // kCapabilityBits.
  if (!find_bit(name)) {
    std::vector<std::string> names;
    for (const auto& bit : kCapabilityBits) names.emplace_back(bit.name);
    std::sort(names.begin(), names.end());
    return Error::invalid(fmt::format("未知 capability: {} (可选: {})", name, join(names, ", ")));
  }
  auto config = load_feishu_for_change(user_id);
  if (!config) return config.error();
  (*config)["capabilities"][std::string(name)] = value;
  return save_feishu_config(user_id, std::move(*config));
}

Status set_enabled(std::string_view user_id, bool enabled) {
  auto config = load_feishu_for_change(user_id);
  if (!config) return config.error();
  (*config)["enabled"] = enabled;
  return save_feishu_config(user_id, std::move(*config));
}

bool is_allowed_webhook(std::string_view url) {
  // Any byte up to 0x20 (control characters and the space) or a backslash refuses the URL; bytes
  // from 0x80 are compared as unsigned and pass.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\') return false;
  auto begins_endpoint = [&](std::string_view endpoint) {
    if (endpoint.empty() || !url.starts_with(endpoint)) return false;
    // the endpoint must end where the address's path ends: "/send?key=...", not "/sendfoo"
    return url.size() == endpoint.size() || url[endpoint.size()] == '?';
  };
  // For example, kWecomWebhookEndpoint followed by "?key=abc" passes, but the endpoint followed by
  // "foo" does not.
  if (begins_endpoint(kWecomWebhookEndpoint)) return true;
  // A second accepted base can come from KOVRA_WECOM_WEBHOOK_BASE, trimmed and checked with the
  // same boundary rule.
  const char* stand_in = std::getenv("KOVRA_WECOM_WEBHOOK_BASE");
  return stand_in && begins_endpoint(trim(stand_in));
}

Json load_wecom_config(std::string_view user_id) {
  JsonFile file = read_json_file(wecom_path(user_id));
  // A missing or damaged wecom.json reads as the defaults.
  return normalise_wecom(file.ok() ? file.value : Json());
}

Status save_wecom_config(std::string_view user_id, Json config) {
  config["updated_at"] = now_seconds();
  return write_private(wecom_path(user_id), config);
}

Status set_wecom_webhook(std::string_view user_id, std::string_view url) {
  const std::string trimmed = trim(url);
  // An empty URL skips validation and is stored as empty, keeping the file and alert_push_enabled.
  if (!trimmed.empty() && !is_allowed_webhook(trimmed))
    return Error::invalid(fmt::format("企微 webhook URL 格式错误, 应该是 {}?key=...", kWecomWebhookEndpoint));
  auto config = load_wecom_for_change(user_id);
  if (!config) return config.error();
  (*config)["webhook_url"] = trimmed;
  return save_wecom_config(user_id, std::move(*config));
}

// Removes the whole wecom.json, so alert_push_enabled is back at its default on the next read.
Status clear_wecom_webhook(std::string_view user_id) { return remove_file(wecom_path(user_id)); }

}  // namespace kovra::integrations
