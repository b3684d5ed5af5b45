#include "core/stamped_cache.h"

#include "support/harness.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kovra {
namespace {

// What a cached value is built from, and how often it was built.
struct Counter {
  int builds = 0;
  auto build(std::string value, bool keep = true) {
    return [this, value, keep] {
      ++builds;
      return std::pair{value, keep};
    };
  }
};

TEST(StampedCache, KeepsAMissingFileUntilItAppearsAndNeverTrustsAFreshWrite) {
  test::TempDir dir;
  const auto file = dir.path() / "settings.json";
  StampedCache<std::string> cache;
  Counter c;

  EXPECT_EQ(cache.get(file, c.build("missing")), "missing");
  EXPECT_EQ(cache.get(file, c.build("other")), "missing");  // kept: the file is still missing
  EXPECT_EQ(c.builds, 1);

  std::ofstream(file) << "{}";
  EXPECT_EQ(cache.get(file, c.build("v1")), "v1");  // the file appeared
  // written just now: a second write within the clock's tick could keep its stamp
  EXPECT_EQ(cache.get(file, c.build("v2")), "v2");
  EXPECT_EQ(c.builds, 3);

  std::filesystem::remove(file);
  EXPECT_EQ(cache.get(file, c.build("gone")), "missing");  // missing again: what was built for that
  EXPECT_EQ(c.builds, 3);

  const auto other = dir.path() / "other.json";  // a value built with keep=false is not reused
  EXPECT_EQ(cache.get(other, c.build("damaged", false)), "damaged");
  EXPECT_EQ(cache.get(other, c.build("rebuilt")), "rebuilt");
  EXPECT_EQ(c.builds, 5);
}

// The clock of the cache below: far enough ahead that every file written by the test is settled.
std::chrono::system_clock::time_point g_now;
std::chrono::system_clock::time_point test_now() { return g_now; }

TEST(StampedCache, WithARecheckIntervalTrustsASettledFileUntilTheNextCheckOrAClear) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  const auto file = dir.path() / "settings.json";
  StampedCache<std::string> cache(4, 1000ms, &test_now);
  Counter c;
  const auto write = [&](const char* text) { std::ofstream(file, std::ios::trunc) << text; };
  g_now = std::chrono::system_clock::now() + 10s;

  write("{}");
  EXPECT_EQ(cache.get(file, c.build("v1")), "v1");
  write("{\"changed\": true}");  // from outside, within the interval: not looked at yet
  g_now += 500ms;
  EXPECT_EQ(cache.get(file, c.build("v2")), "v1");
  g_now += 600ms;  // the next check sees the change
  EXPECT_EQ(cache.get(file, c.build("v2")), "v2");
  EXPECT_EQ(cache.get(file, c.build("v3")), "v2");

  cache.clear();  // a write in this process: seen at once
  EXPECT_EQ(cache.get(file, c.build("v3")), "v3");

  write("{\"again\": 1}");
  g_now -= 1h;  // the clock was set back: the interval is not trusted
  EXPECT_EQ(cache.get(file, c.build("v4")), "v4");
  EXPECT_EQ(c.builds, 4);

  g_now = std::chrono::system_clock::now() + 10s;
  // a missing file is looked for on every call
  const auto later = dir.path() / "later.json";
  EXPECT_EQ(cache.get(later, c.build("missing")), "missing");
  std::ofstream(later) << "{}";
  EXPECT_EQ(cache.get(later, c.build("there")), "there");

  // a clear() while a value is built (a write meanwhile) keeps that value from being reused
  const auto raced = dir.path() / "raced.json";
  std::ofstream(raced) << "{}";
  EXPECT_EQ(cache.get(raced, [&] {
    cache.clear();
    return std::pair{std::string("before the write"), true};
  }), "before the write");
  EXPECT_EQ(cache.get(raced, c.build("after the write")), "after the write");
}

}  // namespace
}  // namespace kovra
