// Black-box tests of the application shell: static UI, routing fall-through, browser safety,
// banner and version, on the real binary with a temporary HOME.
#include "core/files.h"
#include "support/harness.h"
#include "support/launch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kovra::test {
namespace {

// An installed layout in a temporary directory: the binary, web/dist, optionally the packaged marker.
struct Install {
  // Root of the install; every file the constructor writes lies under it.
  TempDir dir;
  fs::path exe;

  // Copies the server binary into the root and lays out a small web/dist bundle, the packaged
  // marker and version.txt as asked; an empty version_txt writes no version file at all.
  explicit Install(bool with_bundle = true, bool packaged = false, const std::string& version_txt = "") {
    exe = dir.path() / fs::path(server_binary()).filename();
    // The copy is set to mode 0755 so it can be launched from its new place.
    fs::copy_file(server_binary(), exe);
    ::chmod(exe.c_str(), 0755);
    if (with_bundle) {
      fs::create_directories(dir.path() / "web/dist/assets");
      // Each bundle file has its own short body, so a response body shows exactly which file was
      // served.
      EXPECT_TRUE(write_text_file(dir.path() / "web/dist/index.html", "<html>INDEX</html>").ok());
      EXPECT_TRUE(write_text_file(dir.path() / "web/dist/favicon.ico", "ICO").ok());
      EXPECT_TRUE(write_text_file(dir.path() / "web/dist/assets/app.js", "console.log(1)").ok());
      EXPECT_TRUE(write_text_file(dir.path() / "web/dist/robots.txt", "ROBOTS").ok());
      // secret.txt sits in web/ but outside web/dist; no case may return its text.
      EXPECT_TRUE(write_text_file(dir.path() / "web/secret.txt", "SECRET").ok());
      // leak.txt is inside the bundle but links out of it; its case expects the index page, not
      // the link's target.
      fs::create_symlink(dir.path() / "web/secret.txt", dir.path() / "web/dist/leak.txt");
    }
    if (packaged) EXPECT_TRUE(write_text_file(dir.path() / "kovra-trade.packaged", "").ok());
    if (!version_txt.empty()) EXPECT_TRUE(write_text_file(dir.path() / "version.txt", version_txt).ok());
  }
};

TEST(Shell, StaticUiAndCatchAll) {
  Install install;
  Server server({.executable = install.exe});
  struct {
    const char* method;
    const char* path;
    int status;
    const char* body;  // expected body, "" to skip
    const char* type;  // expected content-type prefix, "" to skip
  } cases[] = {
      {"GET", "/", 200, "<html>INDEX</html>", "text/html"},
      {"GET", "/favicon.ico", 200, "ICO", ""},
      {"GET", "/assets/app.js", 200, "console.log(1)", "text/javascript"},
      {"GET", "/assets/missing.js", 404, "", ""},
      {"GET", "/robots.txt", 200, "ROBOTS", ""},
      {"GET", "/settings/profile", 200, "<html>INDEX</html>", ""},
      {"GET", "/api/local/unknown", 200, "<html>INDEX</html>", ""},
      {"POST", "/api/local/unknown", 405, "", ""},
      {"GET", "/leak.txt", 200, "<html>INDEX</html>", ""},          // symlink out of the bundle
      {"GET", "/%2e%2e/secret.txt", 200, "<html>INDEX</html>", ""},  // encoded ".."
      {"GET", "/assets/..%2f..%2fsecret.txt", 404, "", ""},
  };
  // GET on an unknown path, even under /api/local, falls back to the index page while POST there
  // gets 405; a missing file under /assets is a plain 404.
  for (const auto& c : cases) {
    auto res = server.send(c.method, c.path, c.method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    // Checked on every response, 404s included, so no path may reach the file outside the bundle.
    EXPECT_EQ(res.body.find("SECRET"), std::string::npos) << c.path;
    if (*c.body) EXPECT_EQ(res.body, c.body) << c.path;
    // rfind at position 0 is a prefix test, so a header that adds parameters after the type still
    // matches.
    if (*c.type) EXPECT_EQ(res.header("Content-Type").rfind(c.type, 0), 0u) << res.header("Content-Type");
  }
}

// Without web/dist the root still answers 200, with a page that says the bundle is not installed
// and names web/dist.
TEST(Shell, MissingBundleStillAnswersAPage) {
  Install install(/*with_bundle=*/false);
  Server server({.executable = install.exe});
  auto res = server.get("/");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("web UI bundle is not installed"), std::string::npos);
  EXPECT_NE(res.body.find("web/dist"), std::string::npos);
}

TEST(Shell, OnlyLocalPagesMayCall) {
  Server server;
  auto foreign = server.send("GET", "/", "", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  // The text/plain content type makes this a request a browser sends without a preflight, so the
  // Origin check alone must refuse it.
  auto save = server.send("POST", "/api/local/save-token", "{\"token\":\"x\"}", "",
                          {{"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(save.status, 403);
  // A Host that is not local is refused even with no Origin header.
  auto rebinding = server.send("GET", "/", "", "", {{"Host", "attacker.example:5589"}});
  EXPECT_EQ(rebinding.status, 403);

  // A local page gets 200 and its own origin echoed back in Access-Control-Allow-Origin.
  auto local = server.send("GET", "/", "", "", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  auto preflight = server.send("OPTIONS", "/api/local/settings", "", "",
                               {{"Origin", "http://127.0.0.1:5589"},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "authorization,content-type"}});
  EXPECT_EQ(preflight.status, 200);
  // The allowed headers repeat the requested list verbatim.
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "authorization,content-type");
}

TEST(Shell, BannerAgentSwitchAndGatewayVariable) {
  {
    // Each block launches its own Server, so the output searched belongs to that launch alone;
    // with --no-agent neither the agent nor the backfill daemon logs a start.
    Server server({.extra_args = {"--no-agent"}});
    std::string out = server.output();
    EXPECT_NE(out.find("  Agent: disabled"), std::string::npos) << out;
    EXPECT_EQ(out.find("deepagents Agent initialized"), std::string::npos);
    EXPECT_EQ(out.find("auto-tag backfill daemon started"), std::string::npos);
  }
  {
    // Port 1 on the loopback serves as a backend nothing answers; the gateway variable must appear
    // verbatim in the banner.
    Server server({.backend = "http://127.0.0.1:1/", .env = {{"KOVRA_LLM_GATEWAY_URL", "http://gw.local/llm"}}});
    std::string out = server.output();
    EXPECT_NE(out.find("[KovraTrade] deepagents -> LLM Gateway: http://gw.local/llm"), std::string::npos) << out;
    EXPECT_NE(out.find("  Agent: enabled (deepagents)"), std::string::npos);
    EXPECT_NE(out.find("  Backend: http://127.0.0.1:1/"), std::string::npos);
    EXPECT_NE(out.find(std::string(50, '=')), std::string::npos);
  }
  {
    Server server({.backend = "http://127.0.0.1:1/"});
    EXPECT_NE(server.output().find("LLM Gateway: http://127.0.0.1:1/api/llm"), std::string::npos);
  }
}

// Only a packaged build reads version.txt: " 2.0.1\n" is trimmed to v2.0.1, a blank file falls
// back to v1.8.7, and without the marker the file is ignored.
TEST(Shell, VersionFileOnlyInPackagedBuild) {
  struct {
    bool packaged;
    const char* version_txt;
    const char* shown;
  } cases[] = {
      {true, " 2.0.1\n", "v2.0.1"},
      {true, "  \n", "v1.8.7"},
      {false, "2.0.1", "v1.8.7"},
  };
  for (const auto& c : cases) {
    Install install(false, c.packaged, c.version_txt);
    Server server({.executable = install.exe});
    EXPECT_NE(server.output().find(std::string("KovraTrade Local Server  ") + c.shown), std::string::npos)
        << server.output();
  }
}

}  // namespace
}  // namespace kovra::test
