#include "http/loopback.h"

#include <gtest/gtest.h>

namespace kovra::http {
namespace {

TEST(Loopback, HostHeader) {
  struct {
    const char* host;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:5589", true},
      {"127.1.2.3:80", true},
      {"localhost", true},
      {"LOCALHOST:5173", true},
      {"[::1]", true},
      {"[::1]:5589", true},
      {"[0:0:0:0:0:0:0:1]:5589", true},
      {"", false},
      {"localhost.", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"[::1].evil:5589", false},
      {"[::1]x", false},
      {"127.0.0.1:5589@evil.example", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:99999", false},
      {"127.0.0.1:+80", false},
      {"127.0.0.1:80:80", false},
      {"127.0.0.01", false},   // octal-looking parts are read differently by resolvers
      {"127.1", false},
      {"0177.0.0.1", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"[::2]", false},
      {"[::ffff:127.0.0.1]", false},
      {"[::1", false},
      {"::1", false},
      {"evil.example", false},
      {"local host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.local) << c.host;
}

TEST(Loopback, Origin) {
  struct {
    const char* origin;
    bool local;
  } cases[] = {
      {"http://localhost:5173", true},
      {"http://127.0.0.1:5589", true},
      {"https://[::1]:8443", true},
      {"http://localhost", true},
      {"null", false},
      {"", false},
      {"file://", false},
      {"http://[::1].evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1:5589@evil.example", false},
      {"http://127.0.0.1/path", false},
      {"ftp://127.0.0.1", false},
      {"http://evil.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_origin(c.origin), c.local) << c.origin;
}

TEST(Loopback, HostHeaderNamesTheHost) {
  EXPECT_EQ(parse_host_header("Example.COM:80"), "example.com");
  EXPECT_EQ(parse_host_header("[::1]:80"), "[::1]");
  EXPECT_EQ(parse_host_header("192.168.1.5"), "192.168.1.5");
  EXPECT_EQ(parse_host_header("a.example:80@b"), std::nullopt);
}

}  // namespace
}  // namespace kovra::http
