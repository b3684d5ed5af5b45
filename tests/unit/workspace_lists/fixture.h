// In-process fixture for the watchlist, picks and preferences routes: a temporary HOME, a
// router holding only these groups, and a settable business clock. Requests go through the
// real router, so path parameters, the request identity and the no-user mapping are real.
#pragma once

#include "core/clock.h"
#include "core/files.h"
#include "http/router.h"
#include "server/route_groups.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kovra::test {

struct Answer {
  int status = 0;
  Json body;
};

class ListsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("KOVRA_AUTH_TOKEN");
    workspace::register_watchlist_routes(router_);
    workspace::register_sector_watchlist_routes(router_);
    workspace::register_preferences_routes(router_);
    workspace::register_picks_routes(router_);
  }
  void TearDown() override {
    clock::set_now_source({});
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  Answer send(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = default_token()) const {
    http::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    http::Response res = router_.dispatch(req);
    Answer a{res.status, nullptr};
    if (!res.body.empty()) a.body = Json::parse(res.body);
    return a;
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
  void write_raw(const fs::path& path, const std::string& content) const {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file_atomic(path, content).empty());
  }
  std::string read_raw(const fs::path& path) const { return read_file(path).value_or("<missing>"); }

  // Fixes the business clock at `seconds` since the epoch.
  void set_time(long long seconds) {
    clock::set_now_source(
        [seconds] { return clock::SysTime{} + std::chrono::seconds(seconds); });
  }

  TempDir home_;
  http::Router router_;

 private:
  std::optional<std::string> old_home_;
};

}  // namespace kovra::test
