// The per-user IM configuration: `feishu.json` (app credentials with the secret encrypted by the
// secret store, the bindings of Feishu users allowed to talk to the bot, the five capability
// bits, the bot's on/off wish) and `wecom.json` (the group-robot webhook). Both live in the
// user's integrations directory and are shared by the live and simulated modes.
//
// Every change is load, modify, save of the whole file, written atomically with mode 0600 (the
// files carry credentials); nothing is cached. Reads treat a missing or damaged file as the
// defaults (no bindings: nobody may talk to the bot), but a change refuses to overwrite a damaged
// file: the damage is reported and the file is left for the user to look at or delete.
// Stateless; any thread may call (two simultaneous changes: the last rename wins).
#pragma once

#include "core/json.h"
#include "core/status.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kovra::integrations {

struct CapabilityBit {
  std::string_view name;
  bool default_on;
};
inline constexpr std::array<CapabilityBit, 5> kCapabilityBits = {
    CapabilityBit{"chat_read", true}, CapabilityBit{"plan_read", true}, CapabilityBit{"alert_push", true},
    CapabilityBit{"plan_write", false}, CapabilityBit{"live_trade", false}};

// The open platform's base address: KOVRA_FEISHU_BASE_URL, else Feishu's public address.
std::string feishu_base_url();
// The shortest pause before a reconnect: KOVRA_FEISHU_RETRY_MS (tests shorten it), else 1 s.
std::chrono::milliseconds feishu_retry_floor();

// --- feishu.json ---

Json default_feishu_config();
// Fills missing keys and bits with their defaults and drops unknown bits (the earlier
// `qmt_trade` among them); key order as created.
Json normalise_feishu_config(const Json& stored);
// The configuration; defaults when the file is missing or damaged.
Json load_feishu_config(std::string_view user_id);
// The configuration, or nullopt when the file is missing or damaged (the chat agent treats that
// as "every bit off").
std::optional<Json> read_feishu_config_file(std::string_view user_id);
// Sets `updated_at` to now and writes the whole object.
Status save_feishu_config(std::string_view user_id, Json config);

Status set_feishu_credentials(std::string_view user_id, std::string_view app_id, std::string_view app_secret);
// nullopt when app_id or the stored secret is empty; a decryption failure is an error.
Result<std::optional<std::pair<std::string, std::string>>> get_feishu_credentials(std::string_view user_id);
bool has_feishu_credentials(std::string_view user_id);
Status clear_feishu_credentials(std::string_view user_id);

Status add_bound_open_id(std::string_view user_id, std::string_view open_id, std::string_view display_name = {});
// false (nothing saved) when there was no binding of that open id.
Result<bool> remove_bound_open_id(std::string_view user_id, std::string_view open_id);
bool is_bound(std::string_view user_id, std::string_view open_id);
// The binding's display name ("" when none or not bound).
std::string bound_display_name(std::string_view user_id, std::string_view open_id);

// false for a name outside the five; otherwise the stored bit or its default.
bool capability_in(const Json& config, std::string_view name);
bool get_capability(std::string_view user_id, std::string_view name);
Status set_capability(std::string_view user_id, std::string_view name, bool value);
Status set_enabled(std::string_view user_id, bool enabled);

// --- wecom.json ---

// WeCom's group-robot sending endpoint; an address must begin with it (or with the stand-in
// address named by KOVRA_WECOM_WEBHOOK_BASE, for tests and demos).
inline constexpr std::string_view kWecomWebhookEndpoint = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send";
bool is_allowed_webhook(std::string_view url);

Json load_wecom_config(std::string_view user_id);
Status save_wecom_config(std::string_view user_id, Json config);
Status set_wecom_webhook(std::string_view user_id, std::string_view url);
Status clear_wecom_webhook(std::string_view user_id);

}  // namespace kovra::integrations
