// The route groups of every subsystem. create_app registers them once, in this fixed order;
// each group lives beside its handlers in its subsystem's *_api.cpp.
#pragma once

#include "http/router.h"

namespace kovra {
namespace workspace {
void register_watchlist_routes(http::Router& r);         // /api/trade/watchlist
void register_sector_watchlist_routes(http::Router& r);  // /api/trade/quarro/sector-watchlist
void register_stock_files_routes(http::Router& r);       // /api/local/stock-files
void register_projects_routes(http::Router& r);          // /api/local/projects
void register_preferences_routes(http::Router& r);       // /api/local/preferences
void register_picks_routes(http::Router& r);             // /api/local/picks
}  // namespace workspace
namespace cloud {
void register_trade_cloud_llm_forwarders(http::Router& r);   // /api/trade, /api/cloud, /api/llm
void register_auth_payment_cohort_forwarders(http::Router& r);  // /api/auth, /api/payment, /api/cohort
}  // namespace cloud
namespace settings {
void register_routes(http::Router& r);  // /api/local token, settings, release
}
namespace plans {
void register_routes(http::Router& r);  // /api/local/plans
}
namespace trading {
void register_live_routes(http::Router& r);  // /api/local/live
void register_sim_routes(http::Router& r);   // /api/local/sim
}
namespace account {
void register_market_data_routes(http::Router& r);    // locally answered market data
void register_portfolio_routes(http::Router& r);      // /api/local/portfolio
void register_notifications_routes(http::Router& r);  // /api/local/notifications
}
namespace integrations {
void register_routes(http::Router& r);  // /api/integrations
}
namespace archivist {
void register_routes(http::Router& r);  // /api/local/archivist
}
namespace agent {
void register_chat_routes(http::Router& r);     // /api/agent
void register_session_routes(http::Router& r);  // /api/agent/sessions
}
namespace server {
void register_static_ui_routes(http::Router& r);  // "/", assets, the single-page catch-all
}
}  // namespace kovra
