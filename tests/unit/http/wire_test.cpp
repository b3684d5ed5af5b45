#include "http/wire.h"

#include <gtest/gtest.h>

namespace kovra::http {
namespace {

TEST(Wire, PercentDecoding) {
  EXPECT_EQ(percent_decode("/a%20b/%E4%B8%AD", false), "/a b/中");
  EXPECT_EQ(percent_decode("a+b", false), "a+b");  // a path keeps its "+"
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  EXPECT_EQ(percent_decode("100%", true), "100%");  // a stray "%" stays
  EXPECT_EQ(percent_decode("%zz%4", true), "%zz%4");
  EXPECT_EQ(percent_decode("%2e%2E", false), "..");
}

TEST(Wire, QueryPairs) {
  std::multimap<std::string, std::string> q;
  parse_query("a=1&b=x+y&&=skipped&c&a=2&name=%E8%8C%85%E5%8F%B0&eq=a=b", q);
  EXPECT_EQ(q.count("a"), 2u);
  EXPECT_EQ(q.find("b")->second, "x y");
  EXPECT_EQ(q.find("c")->second, "");
  EXPECT_EQ(q.find("name")->second, "茅台");
  EXPECT_EQ(q.find("eq")->second, "a=b");
  EXPECT_EQ(q.count(""), 0u);
}

TEST(Wire, BodyLimitByRoute) {
  const BodyLimits limits{.large = 100, .json = 10};
  struct {
    const char* path;
    size_t limit;
  } cases[] = {
      {"/api/local/stock-files/upload", 100},
      {"/api/trade/orders", 100},
      {"/api/cloud/x", 100},
      {"/api/llm/chat/completions", 100},
      {"/api/local/settings", 10},
      {"/api/local/save-token", 10},
      {"/api/tradex", 10},
      {"/", 10},
  };
  for (const auto& c : cases) EXPECT_EQ(body_limit_for(c.path, limits), c.limit) << c.path;
}

}  // namespace
}  // namespace kovra::http
