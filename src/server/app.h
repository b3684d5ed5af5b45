// The application: the router with every route group in its fixed order, plus the start-up
// hooks of the other subsystems. Built once at start-up on the main thread.
#pragma once

#include "core/background.h"
#include "http/router.h"

#include <memory>
#include <string>

namespace kovra::integrations {
class FeishuBots;
}

namespace kovra::server {

inline constexpr const char* kDefaultBackendUrl = "http://127.0.0.1:5011";

struct App {
  http::Router router;
  BackgroundThread auto_tagger;  // stopped and joined with the application
  BackgroundThread ibkr_sync;  // the IBKR mirror; stops with the application
  std::shared_ptr<integrations::FeishuBots> feishu_bots;  // IM bots; stopped first, with the application
};

std::unique_ptr<App> create_app(const std::string& backend_url, bool enable_agent = true);

// Registers every route group in its fixed order (used by create_app and by tests).
void register_route_groups(http::Router& router);

}  // namespace kovra::server
