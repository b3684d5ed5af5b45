// A temporary HOME with user "u1" logged in through the environment, so the path functions of
// a test (which runs outside any request) resolve to a fresh data root.
#pragma once

#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace kovra::plans {

class PlansHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<test::TempDir>();
    save("HOME", saved_home_);
    save("KOVRA_AUTH_TOKEN", saved_token_);
    setenv("HOME", home_->path().c_str(), 1);
    setenv("KOVRA_AUTH_TOKEN", test::token_for("u1", mode()).c_str(), 1);
  }
  void TearDown() override {
    restore("HOME", saved_home_);
    restore("KOVRA_AUTH_TOKEN", saved_token_);
    home_.reset();
  }
  virtual std::string mode() const { return "live"; }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) setenv(name, slot->c_str(), 1);
    else unsetenv(name);
  }
  std::unique_ptr<test::TempDir> home_;
  std::optional<std::string> saved_home_, saved_token_;
};

}  // namespace kovra::plans
