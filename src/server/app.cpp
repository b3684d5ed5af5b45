/*
 * Builds the application object: it points the cloud backend at the given address, registers every
 * route group on the router, then runs each optional subsystem inside its own try block, so a
 * failure prints one line and start-up goes on. The agent is initialised first, and its turn-end
 * hook hands each finished chat turn to the archivist. The auto-tag backfill daemon starts only
 * once the agent is ready, and uses the same gateway address. Background threads and the bot
 * manager are stored in the App, so they live and stop with it.
 */
#include "server/app.h"

#include "agent/chat_api.h"
#include "agent/local_calls.h"
#include "archivist/turn_end.h"
#include "cloud/backend.h"
#include "cloud/calendar.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "server/route_groups.h"
#include "server/start_hooks.h"

#include <cstdlib>

namespace kovra::server {

namespace {

// Every start-up console line carries the same bracketed prefix.
void say(const std::string& line) { log::console("[KovraTrade] " + line); }

std::string without_trailing_slash(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

// Registration follows the fixed order listed in route_groups.h, with the static UI group and its
// single-page catch-all registered last.
void register_route_groups(http::Router& r) {
  workspace::register_watchlist_routes(r);
  workspace::register_sector_watchlist_routes(r);
  account::register_market_data_routes(r);
  cloud::register_trade_cloud_llm_forwarders(r);
  cloud::register_auth_payment_cohort_forwarders(r);
  settings::register_routes(r);
  workspace::register_stock_files_routes(r);
  workspace::register_projects_routes(r);
  plans::register_routes(r);
  trading::register_live_routes(r);
  trading::register_sim_routes(r);
  account::register_portfolio_routes(r);
  workspace::register_preferences_routes(r);
  workspace::register_picks_routes(r);
  integrations::register_routes(r);
  archivist::register_routes(r);
  account::register_notifications_routes(r);
  agent::register_chat_routes(r);
  agent::register_session_routes(r);
  register_static_ui_routes(r);
}

std::unique_ptr<App> create_app(const std::string& backend_url, bool enable_agent) {
  try {
    // Resolving the agent runtime root may throw; the failure is only reported, and start-up
    // continues without it.
    paths::deepagents_runtime_root();
  } catch (const std::exception& e) {
    say(std::string("创建 agent 数据目录失败 (不影响启动): ") + e.what());
  }

  auto app = std::make_unique<App>();
  cloud::set_backend_url(backend_url);
  register_route_groups(app->router);

  if (enable_agent) {
    std::string gateway;
    bool agent_ready = false;
    try {
      const char* env = std::getenv("KOVRA_LLM_GATEWAY_URL");
      gateway = env ? std::string(env) : without_trailing_slash(backend_url) + "/api/llm";
      agent::init_agent(gateway);
      // The hook forwards all nine arguments unchanged to the archivist.
      agent::set_turn_end_hook([](const std::string& user_id, const std::string& mode, const std::string& session_id,
                                  const std::string& user_msg, const std::string& assistant_msg,
                                  const std::string& gateway_url, const std::string& user_jwt,
                                  const Json& collected, const std::string& project_key) {
        archivist::on_turn_end(user_id, mode, session_id, user_msg, assistant_msg, gateway_url, user_jwt, collected,
                               project_key);
      });
      say("deepagents -> LLM Gateway: " + gateway);
      say("deepagents workspace: per-user, ~/.kovra-trade-hk/users/<id>/agents/deepagents/");
      say("deepagents Agent initialized");
      // Set only after every step above returned, so a throw anywhere leaves it false and the
      // daemon is never started.
      agent_ready = true;
    } catch (const std::exception& e) {
      say(std::string("deepagents Agent initialization failed: ") + e.what());
      say("AI chat via deepagents will not be available");
    }
    if (agent_ready) {
      try {
        app->auto_tagger = archivist::start_backfill_daemon(gateway);
        say("auto-tag backfill daemon started");
      } catch (const std::exception& e) {
        say(std::string("auto-tag daemon failed to start (suppressed): ") + e.what());
      }
    }
  }

  try {
    // A false result is reported, not thrown.
    if (cloud::refresh_now()) say("trading calendar loaded");
    else say("trading calendar load failed (is_trading_day=False until ready)");
  } catch (const std::exception& e) {
    say(std::string("trading calendar init failed: ") + e.what());
  }

  try {
    // Starts the sync only when its thread is not already running.
    if (!app->ibkr_sync.running()) app->ibkr_sync = account::start_ibkr_sync();
  } catch (const std::exception& e) {
    say(std::string("IBKR sync 未启动: ") + e.what());
  }

  try {
    // The bots are given this server's own local address to call back into.
    app->feishu_bots = integrations::start_feishu_bots(agent::local_server_base());
  } catch (const std::exception& e) {
    say(std::string("integrations autostart 失败 (忽略): ") + e.what());
  }
  return app;
}

}  // namespace kovra::server
