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

}  // namespace
}  // namespace kovra
