// In-process fixture for the watchlist, picks and preferences routes: a temporary HOME, a
// router holding only these groups, and a settable business clock. Requests go through the
// real router, so path parameters, the request identity and the no-user mapping are real.
#pragma once

#include "server/route_groups.h"
#include "support/in_process.h"

#include <string>

namespace kovra::test {

class ListsFixture : public InProcessRoutes {
 protected:
  void SetUp() override {
    InProcessRoutes::SetUp();
    workspace::register_watchlist_routes(router_);
    workspace::register_sector_watchlist_routes(router_);
    workspace::register_preferences_routes(router_);
    workspace::register_picks_routes(router_);
  }
  Answer send(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = default_token()) const {
    return dispatch(method, path, body, token);
  }
  Answer send_json(const std::string& method, const std::string& path, const Json& body,
                   const std::string& token = default_token()) const {
    return send(method, path, body.dump(), token);
  }

  static std::string default_token() { return token_for("u1", "live"); }
  fs::path data_dir(const std::string& user = "u1", const std::string& mode = "live") const {
    return home_.path() / ".kovra-trade-hk" / "users" / user / mode / "data";
  }
  fs::path user_dir(const std::string& user = "u1") const {
    return home_.path() / ".kovra-trade-hk" / "users" / user;
  }
  std::string read_raw(const fs::path& path) const { return read_file(path).value_or("<missing>"); }

  // Fixes the business clock at `seconds` since the epoch.
  void set_time(long long seconds) {
    clock::set_now_source(
        [seconds] { return clock::SysTime{} + std::chrono::seconds(seconds); });
  }
};

}  // namespace kovra::test
