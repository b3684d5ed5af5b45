// In-process route tests: a temporary HOME, an empty router the test fills with route groups,
// and requests dispatched through the real router (path parameters, request identity and the
// no-user mapping are real), without starting a server. The business clock is reset after
// each test.
#pragma once

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "http/router.h"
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

class InProcessRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("KOVRA_AUTH_TOKEN");
  }
  void TearDown() override {
    clock::set_now_source({});
    ::unsetenv("KOVRA_AUTH_TOKEN");
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  // `target` may carry a query ("/api/local/live/routes/by-stock?code=00700.HK").
  Answer dispatch(const std::string& method, const std::string& target, const std::string& body,
                  const std::string& token) const {
    http::Request req;
    req.method = method;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
      for (const auto& pair : text::split(target.substr(q + 1), "&")) {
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

  void write_raw(const fs::path& path, const std::string& content) const {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_text_file(path, content).ok());
  }

  TempDir home_;
  http::Router router_;

 private:
  std::optional<std::string> old_home_;
};

}  // namespace kovra::test
