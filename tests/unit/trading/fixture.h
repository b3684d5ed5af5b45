// In-process fixture for the trading modules: a temporary HOME, a background identity
// (KOVRA_AUTH_TOKEN) for store calls, a router holding the live and sim groups, a settable
// business clock and a small strategy catalogue builder.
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

class TradingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("KOVRA_AUTH_TOKEN", token_for("u1", "sim").c_str(), 1);
    trading::register_live_routes(router_);
    trading::register_sim_routes(router_);
    set_time("2026-05-15T10:00:00+08:00");  // a Friday
  }
  void TearDown() override {
    clock::set_now_source({});
    ::unsetenv("KOVRA_AUTH_TOKEN");
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  // `target` may carry a query ("/api/local/live/routes/by-stock?code=00700.HK").
  Answer send(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& token = token_for("u1", "sim")) const {
    http::Request req;
    req.method = method;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
      for (const auto& pair : split(target.substr(q + 1), '&')) {
        auto eq = pair.find('=');
        req.query_params.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
      }
    }
    req.body = body;
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    http::Response res = router_.dispatch(req);
    Answer a{res.status, nullptr};
    if (!res.body.empty()) a.body = Json::parse(res.body);
    return a;
  }
  Answer post(const std::string& path, const Json& body, const std::string& token = token_for("u1", "sim")) const {
    return send("POST", path, body.dump(), token);
  }

  fs::path data_dir(const std::string& mode = "sim") const {
    return home_.path() / ".kovra-trade-hk" / "users" / "u1" / mode / "data";
  }
  fs::path strategies_dir() const { return home_.path() / ".kovra-trade-hk" / "strategies"; }

  // Installs a strategy; `meta` empty writes no meta.json.
  void add_strategy(const std::string& key, const std::string& meta = "", bool builtin = true) const {
    fs::path dir = builtin ? strategies_dir() / "_builtin" / key : strategies_dir() / key;
    fs::create_directories(dir);
    ASSERT_TRUE(write_file_atomic(dir / "strategy.py", "# strategy\n").empty());
    if (!meta.empty()) ASSERT_TRUE(write_file_atomic(dir / "meta.json", meta).empty());
  }
  void write_raw(const fs::path& path, const std::string& content) const {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file_atomic(path, content).empty());
  }

  static void set_time(const std::string& iso) {
    clock::SysTime t;
    ASSERT_TRUE(clock::parse_iso(iso, t));
    clock::set_now_source([t] { return t; });
  }

  TempDir home_;
  http::Router router_;

 private:
  static std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
      size_t end = s.find(sep, start);
      if (end == std::string::npos) end = s.size();
      out.push_back(s.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  std::optional<std::string> old_home_;
};

}  // namespace kovra::test
