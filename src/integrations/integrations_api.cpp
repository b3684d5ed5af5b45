// Routes under /api/integrations: Feishu credentials, the bot switch, bindings, capability bits,
// pairing codes, the audit list, the internal pairing verification the bot calls, and the WeCom
// webhook with its test message. Successful answers are plain JSON objects (the audit list is
// the one enveloped answer); errors are {code, msg, data: null} under the status `code`.
#include "core/identity.h"
#include "core/log.h"
#include "core/text.h"
#include "http/envelope.h"
#include "integrations/audit.h"
#include "integrations/config.h"
#include "integrations/feishu_bot.h"
#include "integrations/pairing.h"
#include "integrations/wecom.h"
#include "server/route_groups.h"
#include "server/start_hooks.h"

#include <fmt/format.h>

#include <algorithm>

namespace kovra::integrations {

using text::trim;

namespace {

using http::Request;
using http::Response;

// Every route below is registered as this prefix plus its own path.
const std::string kPrefix = "/api/integrations";

auto logger() { return log::get("integrations"); }

Response error(int status, std::string msg) { return http::fail(status, std::move(msg)); }

// The caller's user, or nullopt (answered 401 "请先登录").
std::optional<std::string> caller() {
  // Rejects an absent or empty id and one that fails is_plain_segment, so handlers receive only
  // ids that pass that check.
  auto user = identity::get_request_user_id();
  if (!user || user->empty() || !identity::is_plain_segment(*user)) return std::nullopt;
  return user;
}

using UserHandler = std::function<Response(const Request&, const std::string& user_id)>;

// The handler is moved into the closure. A request without a valid user gets 401 before the
// handler runs.
http::Handler logged_in(UserHandler handler) {
  return [handler = std::move(handler)](const Request& req) {
    auto user = caller();
    if (!user) return error(401, "请先登录");
    return handler(req, *user);
  };
}

// A missing, unparsable or non-object body becomes an empty object, so the readers below simply
// see absent keys.
Json body_of(const Request& req) {
  auto j = req.json();
  return j && j->is_object() ? *j : Json::object();
}

// A missing or null key gives "". A string is trimmed, and any other JSON value is dumped then
// trimmed, so 12345 becomes "12345" and true becomes "true".
std::string text_value(const Json& body, const char* key) {
  if (!body.contains(key) || body[key].is_null()) return "";
  const Json& v = body[key];
  return trim(v.is_string() ? v.get<std::string>() : v.dump());
}

// An absent key is false. Otherwise json_truthy decides.
bool truth_value(const Json& body, const char* key) { return body.contains(key) && json_truthy(body[key]); }

Response ok_true() { return http::json_response(Json{{"ok", true}}); }

// With no bot manager installed, only enabled=false is persisted. A save failure is logged but
// still answered ok, and every caller here ignores the result.
Json stop_bot(const std::string& user_id) {
  if (FeishuBots* bots = installed_bots()) return bots->stop(user_id);
  if (auto saved = set_enabled(user_id, false); !saved)
    logger()->warn("[integrations] user={} 保存 enabled=false 失败: {}", user_id, saved.error().describe());
  return Json{{"ok", true}};
}

bool loopback_peer(std::string_view addr) {
  return addr == "127.0.0.1" || addr == "::1" || addr == "localhost" || addr == "::ffff:127.0.0.1";
}

// --- Feishu ---

Response feishu_status(const Request&, const std::string& user) {
  // The secret itself is never returned, only has_secret. With no bot manager or no status,
  // daemon_running is false and daemon_status is {}.
  const Json config = load_feishu_config(user);
  FeishuBots* bots = installed_bots();
  const auto status = bots ? bots->status(user) : std::nullopt;
  return http::json_response(Json{
      {"app_id", config["app_id"]},
      {"has_secret", config["app_secret_enc"].is_string() && !config["app_secret_enc"].get<std::string>().empty()},
      {"enabled", config["enabled"]},
      {"bound_open_ids", config["bound_open_ids"]},
      {"capabilities", config["capabilities"]},
      {"updated_at", config["updated_at"]},
      {"daemon_running", bots ? bots->is_running(user) : false},
      {"daemon_status", status.value_or(Json::object())}});
}

// Both values must be non-empty after trimming. The bot is stopped before saving, so none keeps
// running on the previous pair. Storage details go to the log, and the client sees only the error
// message.
Response save_credentials(const Request& req, const std::string& user) {
  const Json body = body_of(req);
  const std::string app_id = text_value(body, "app_id"), app_secret = text_value(body, "app_secret");
  if (app_id.empty() || app_secret.empty()) return error(400, "app_id / app_secret 不能为空");
  stop_bot(user);
  if (auto saved = set_feishu_credentials(user, app_id, app_secret); !saved) {
    logger()->warn("[integrations] user={} 保存飞书凭证失败: {}", user, saved.error().describe());
    return error(500, fmt::format("保存失败: {}", saved.error().message));
  }
  return ok_true();
}

Response delete_credentials(const Request&, const std::string& user) {
  // The bot is stopped before the credentials are cleared.
  stop_bot(user);
  if (auto removed = clear_feishu_credentials(user); !removed)
    return error(500, fmt::format("删除失败: {}", removed.error().message));
  return ok_true();
}

Response delete_binding(const Request& req, const std::string& user) {
  // The result carries either an error (500) or whether an entry was removed. false means there
  // was no such open_id (404).
  auto removed = remove_bound_open_id(user, req.param("open_id"));
  if (!removed) return error(500, fmt::format("保存失败: {}", removed.error().message));
  if (!*removed) return error(404, "找不到该绑定");
  return ok_true();
}

Response put_capability(const Request& req, const std::string& user) {
  const Json body = body_of(req);
  const std::string name = text_value(body, "cap_name");
  // A missing value reads as false. Validation of cap_name is left to set_capability, whose
  // invalid_input maps to 400 and any other failure to 500.
  if (auto saved = set_capability(user, name, truth_value(body, "value")); !saved)
    return error(saved.error().kind == ErrorKind::invalid_input ? 400 : 500, saved.error().message);
  return ok_true();
}

Response put_enabled(const Request& req, const std::string& user) {
  // A missing or falsy enabled just stops the bot. Enabling needs an installed manager and an ok
  // reply from start(), whose error text is passed through when present.
  if (!truth_value(body_of(req), "enabled")) {
    stop_bot(user);
    return ok_true();
  }
  FeishuBots* bots = installed_bots();
  if (!bots) return error(400, "启动失败");
  const Json result = bots->start(user);
  if (!json_truthy(result.value("ok", Json(false)))) {
    const std::string why = result.value("error", std::string());
    return error(400, why.empty() ? "启动失败" : why);
  }
  return http::json_response(Json{{"ok", true}, {"status", result["status"]}});
}

// --- pairing and audit ---

Response issue_code(const Request&, const std::string& user) {
  // A pairing code is issued only to users who have stored Feishu credentials.
  if (!has_feishu_credentials(user)) return error(400, "请先填入飞书 App ID / App Secret");
  return http::json_response(issue_pairing_code(user));
}

Response audit_list(const Request& req, const std::string& user) {
  int64_t limit = 100;
  // Only a fully numeric value after trimming is accepted. "50" gives 50, but "50x" (2 of 3
  // characters used) and "abc" (which throws) keep 100. The clamp then makes "0" into 1 and "9999"
  // into 500.
  if (auto q = req.query("limit")) {
    try {
      size_t used = 0;
      const std::string v = trim(*q);
      const int64_t parsed = std::stoll(v, &used);
      if (used == v.size()) limit = parsed;
    } catch (const std::exception&) {
    }
  }
  limit = std::clamp<int64_t>(limit, 1, 500);
  return http::json_response(Json{{"code", 200}, {"msg", "ok"}, {"data", read_recent_audit(user, static_cast<size_t>(limit))}});
}

Response verify_pairing(const Request& req) {
  // This route is not wrapped in logged_in. The peer-address check replaces the login, and the
  // user id comes from the body instead.
  if (!loopback_peer(req.remote_addr)) return error(403, "only localhost is allowed");
  const Json body = body_of(req);
  const std::string user = text_value(body, "user_id"), code = text_value(body, "code"),
                    open_id = text_value(body, "open_id"), display = text_value(body, "display_name");
  if (user.empty() || code.empty() || open_id.empty()) return error(400, "user_id / code / open_id 必填");
  if (!identity::is_plain_segment(user)) return error(400, "user_id 无效");
  const Json result = verify_pairing_code(user, code, open_id, display);
  // The verification result is returned as the body either way, with status 200 when its ok field
  // is truthy and 400 otherwise.
  return http::json_response(result, json_truthy(result["ok"]) ? 200 : 400);
}

// --- WeCom ---

Response put_webhook(const Request& req, const std::string& user) {
  // An empty or missing webhook_url goes to set_wecom_webhook unchanged, and that function decides
  // whether it is invalid (400).
  if (auto saved = set_wecom_webhook(user, text_value(body_of(req), "webhook_url")); !saved)
    return error(saved.error().kind == ErrorKind::invalid_input ? 400 : 500, saved.error().message);
  return ok_true();
}

Response delete_webhook(const Request&, const std::string& user) {
  if (auto removed = clear_wecom_webhook(user); !removed)
    return error(500, fmt::format("删除失败: {}", removed.error().message));
  return ok_true();
}

Response wecom_test(const Request&, const std::string& user) {
  const Json config = load_wecom_config(user);
  // The stored URL is trimmed before use. A non-string or blank value is answered 400 before any
  // message is sent.
  const std::string url = config["webhook_url"].is_string() ? trim(config["webhook_url"].get<std::string>()) : "";
  if (url.empty()) return error(400, "尚未配置 webhook URL");
  const SendOutcome sent =
      send_wecom_text(url, "[KovraTrade] 测试消息: 企微 webhook 配置正常.\n这条消息由你的 KovraTrade 客户端发起.");
  // A failed send is reported as 400, with the sender's own error text.
  if (!sent.ok) return error(400, sent.error);
  return ok_true();
}

}  // namespace

// Every route except the internal verify-pairing goes through logged_in.
void register_routes(http::Router& r) {
  r.get(kPrefix + "/feishu/status", logged_in(feishu_status));
  r.post(kPrefix + "/feishu/credentials", logged_in(save_credentials));
  r.del(kPrefix + "/feishu/credentials", logged_in(delete_credentials));
  r.del(kPrefix + "/feishu/bindings/{open_id}", logged_in(delete_binding));
  r.put(kPrefix + "/feishu/capabilities", logged_in(put_capability));
  r.put(kPrefix + "/feishu/enabled", logged_in(put_enabled));
  r.post(kPrefix + "/feishu/pairing/issue", logged_in(issue_code));
  r.get(kPrefix + "/feishu/pairing/status",
        logged_in([](const Request&, const std::string& user) { return http::json_response(pairing_status(user)); }));
  r.del(kPrefix + "/feishu/pairing", logged_in([](const Request&, const std::string& user) {
          revoke_pairing_code(user);
          return ok_true();
        }));
  r.get(kPrefix + "/audit", logged_in(audit_list));
  r.post(kPrefix + "/_internal/feishu/verify-pairing", verify_pairing);
  r.get(kPrefix + "/wecom/status",
        logged_in([](const Request&, const std::string& user) { return http::json_response(load_wecom_config(user)); }));
  r.put(kPrefix + "/wecom/webhook", logged_in(put_webhook));
  r.del(kPrefix + "/wecom/webhook", logged_in(delete_webhook));
  r.post(kPrefix + "/wecom/test", logged_in(wecom_test));
}

// The manager is installed by raw pointer before autostart_all. The returned shared_ptr is the
// owner, so installed_bots() stays valid only while the caller keeps it.
std::shared_ptr<FeishuBots> start_feishu_bots(const std::string& local_base) {
  auto bots = std::make_shared<FeishuBots>(local_base);
  install_bots(bots.get());
  bots->autostart_all();
  return bots;
}

}  // namespace kovra::integrations
