// Black-box tests of the self-update against the cloud stand-in: check, manifest, the download
// stream with its digest check, and the hand-over to the updater in a packaged build.
#include "core/encoding.h"
#include "core/files.h"
#include "core/text.h"
#include "support/harness.h"
#include "support/launch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

namespace kovra::test {
namespace {

// One server-sent event: its name, the data line as text, and that text parsed.
struct Event {
  std::string name;
  std::string raw;  // the data line as sent
  Json data;
};

// Splits the stream into blocks at blank lines and takes the "event: " and "data: " lines of each;
// a block with no event line, such as an empty one, is dropped, and when a block has two data
// lines the last one wins.
std::vector<Event> parse_events(const std::string& body) {
  std::vector<Event> out;
  for (const auto& block : text::split(body, "\n\n")) {
    Event e;
    for (const auto& line : text::split(block, "\n")) {
      // The offsets 7 and 6 are the lengths of "event: " and "data: ".
      if (text::starts_with(line, "event: ")) e.name = line.substr(7);
      if (text::starts_with(line, "data: ")) e.raw = line.substr(6);
    }
    if (e.name.empty()) continue;
    e.data = Json::parse(e.raw);
    out.push_back(std::move(e));
  }
  return out;
}

// Requests the stand-in received for a path prefix, by method.
int count_requests(const CloudStub& stub, const std::string& method, const std::string& prefix) {
  int n = 0;
  for (const auto& r : stub.requests())
    if (r["method"] == method && text::starts_with(r["path"].get<std::string>(), prefix)) ++n;
  return n;
}

void configure_release(const CloudStub& stub, const Json& release) {
  auto res = call("POST", stub.url() + "/__stub/release", release.dump());
  ASSERT_EQ(res.status, 200) << res.body;
}

// Runs one download through the server's streaming route, checks the headers that keep the stream
// from being cached or buffered, and returns the parsed events.
std::vector<Event> download(const Server& server) {
  auto res = server.get("/api/local/release/download");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(text::starts_with(res.header("Content-Type"), "text/event-stream"));
  EXPECT_EQ(res.header("Cache-Control"), "no-cache");
  EXPECT_EQ(res.header("X-Accel-Buffering"), "no");
  return parse_events(res.body);
}

class Release : public ::testing::Test {
 protected:
  void SetUp() override { stub_.reset(); }
  fs::path staging() const { return server_.data_root() / "update_staging"; }
  // stub_ is declared before server_, so it is built first and its URL is ready when server_ is
  // started with it as backend.
  CloudStub stub_;
  Server server_{{.backend = stub_.url()}};
};

TEST_F(Release, DownloadStagesAVerifiedArchive) {
  // 3 * 262144 + 1000 = 787432 bytes: three full chunks of 262144 and a 1000-byte tail.
  configure_release(stub_, {{"version", "1.9.0"}, {"size_bytes", 3 * 262144 + 1000}});
  const std::string digest = call("GET", stub_.url() + "/__stub/release").json()["sha256"];
  auto events = download(server_);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().name, "start");
  EXPECT_EQ(events.front().data["version"], "1.9.0");
  EXPECT_EQ(events.front().data["total"], 3 * 262144 + 1000);
  EXPECT_EQ(events[1].name, "progress");  // the first chunk always reports
  EXPECT_EQ(events[1].data["downloaded"], 262144);
  // 262144 / 787432 is 0.33291, reported as 33.3 with one decimal.
  EXPECT_EQ(events[1].data["percent"], 33.3);
  // The raw line pins the format: keys in this order and a space after each colon and comma.
  EXPECT_EQ(events[1].raw, R"({"downloaded": 262144, "total": 787432, "percent": 33.3})");
  const Event& ready = events.back();
  ASSERT_EQ(ready.name, "ready") << ready.raw;
  EXPECT_EQ(ready.data["size_bytes"], 3 * 262144 + 1000);
  EXPECT_EQ(fs::path(ready.data["zip_path"].get<std::string>()), staging() / "new.zip");

  auto zip = read_file(staging() / "new.zip");
  ASSERT_TRUE(zip);
  EXPECT_EQ(encoding::sha256_hex(*zip), digest);
  JsonFile meta = read_json_file(staging() / "new.meta.json");
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta.value["version"], "1.9.0");
  EXPECT_EQ(meta.value["sha256"], digest);
  EXPECT_EQ(meta.value["size_bytes"], zip->size());
  // downloaded_at is stored as a floating number, not an integer or a string.
  EXPECT_TRUE(meta.value["downloaded_at"].is_number_float());
  // The archive is probed with exactly one HEAD request.
  EXPECT_EQ(count_requests(stub_, "HEAD", "/download/"), 1);

  // a staged release in a development run still cannot be applied
  auto apply = server_.send("POST", "/api/local/release/apply", "");
  // A development run refuses the apply with 400 even with a verified archive staged.
  EXPECT_EQ(apply.status, 400);
  EXPECT_EQ(apply.json()["msg"], "开发环境不支持应用内升级");
}

TEST_F(Release, WrongDigestLeavesNothingStaged) {
  configure_release(stub_, {{"size_bytes", 1000}});
  // A good download is staged first, so the checks below show that a failed digest also removes
  // what an earlier download left.
  ASSERT_EQ(download(server_).back().name, "ready");
  configure_release(stub_, {{"size_bytes", 1000}, {"wrong_digest", true}});
  auto events = download(server_);
  const Event& last = events.back();
  ASSERT_EQ(last.name, "error");
  EXPECT_EQ(last.data["msg"], "SHA256 校验失败");
  EXPECT_NE(last.raw.find("\\u6821\\u9a8c"), std::string::npos);  // non-ASCII escaped
  EXPECT_EQ(last.data["expected"], std::string(64, '0'));
  EXPECT_EQ(last.data["actual"], call("GET", stub_.url() + "/__stub/release").json()["sha256"]);
  EXPECT_FALSE(fs::exists(staging() / "new.zip"));
  EXPECT_FALSE(fs::exists(staging() / "new.meta.json"));
  auto apply = server_.send("POST", "/api/local/release/apply", "");
  // With nothing staged the apply answers with the not-ready message.
  EXPECT_EQ(apply.json()["msg"], "zip 未就绪, 先调 /release/download");
}

// Each case fails on the manifest, so a single error event is sent and the archive is neither
// probed nor fetched.
TEST_F(Release, FixedErrorsBeforeAnyByteIsFetched) {
  struct Case {
    Json release;
    Json failures;
    const char* raw;  // the exact data line
  } cases[] = {
      {{{"omit_sha256", true}}, Json::array(), R"({"msg":"manifest 缺 download_url 或 sha256, 服务端尚未发版"})"},
      {{{"omit_url", true}}, Json::array(), R"({"msg":"manifest 缺 download_url 或 sha256, 服务端尚未发版"})"},
      {Json::object(), Json::array({{{"prefix", "/api/release/latest"}, {"status", 503}}}),
       R"({"msg":"无法获取 release manifest"})"},
  };
  for (const auto& c : cases) {
    stub_.reset();
    configure_release(stub_, c.release);
    stub_.set_failures(c.failures);
    auto events = download(server_);
    ASSERT_EQ(events.size(), 1u) << c.raw;
    EXPECT_EQ(events[0].name, "error");
    // Error lines are compact JSON with no spaces, unlike the progress line in the first test.
    EXPECT_EQ(events[0].raw, c.raw);
    EXPECT_EQ(count_requests(stub_, "HEAD", "/download/") + count_requests(stub_, "GET", "/download/"), 0);
  }
}

TEST_F(Release, MissingArchiveAndBrokenDownload) {
  configure_release(stub_, {{"version", "2.0.1"}});
  // A 404 on the probe ends the stream with one error event naming the manifest's version, and the
  // archive GET is never made.
  stub_.set_failures(Json::array({{{"prefix", "/download/"}, {"status", 404}}}));
  auto events = download(server_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data["msg"],
            "云存储上找不到 v2.0.1 的发布包 (可能尚未上传或已下线), 请稍后重试或联系助教");
  EXPECT_EQ(count_requests(stub_, "GET", "/download/"), 0);

  // a server error on the probe is ignored; the download's own status fails it
  stub_.set_failures(Json::array({{{"prefix", "/download/"}, {"status", 500}}}));
  events = download(server_);
  // At least start and error; any progress events between them are not checked.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().name, "start");
  EXPECT_EQ(events.back().name, "error");
  EXPECT_TRUE(text::starts_with(events.back().data["msg"].get<std::string>(), "HTTPError: 500"));
  EXPECT_FALSE(fs::exists(staging() / "new.meta.json"));
}

TEST_F(Release, OneDownloadAtATime) {
  configure_release(stub_, {{"size_bytes", 1000}});
  // The 1500 ms delay on the archive keeps the first download running when the second starts 400
  // ms later; the second must get a single error event and the first must still end ready.
  stub_.set_failures(Json::array({{{"prefix", "/download/"}, {"delay_ms", 1500}}}));
  auto first = std::async(std::launch::async, [&] { return download(server_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto second = download(server_);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].name, "error");
  EXPECT_EQ(first.get().back().name, "ready");
}

TEST_F(Release, CheckAndManifest) {
  // a development run never asks the cloud
  auto check = server_.get("/api/local/release/check");
  ASSERT_EQ(check.status, 200);
  EXPECT_EQ(check.json()["data"]["has_update"], false);
  // Without a cloud call the latest version is reported as the current one, with size 0.
  EXPECT_EQ(check.json()["data"]["current_version"], check.json()["data"]["latest_version"]);
  EXPECT_EQ(check.json()["data"]["size_bytes"], 0);
  EXPECT_EQ(count_requests(stub_, "GET", "/api/release/latest"), 0);

  configure_release(stub_, {{"version", "1.9.0"}});
  auto latest = server_.get("/api/local/release/latest");
  ASSERT_EQ(latest.status, 200);
  EXPECT_EQ(latest.json()["data"]["latest_version"], "1.9.0");
  EXPECT_EQ(latest.json()["data"]["flavor"], "trade");
  // The flavor query parameter defaults to "trade" and is percent-decoded: "admin%20x" comes back
  // as "admin x".
  EXPECT_EQ(server_.get("/api/local/release/latest?flavor=admin%20x").json()["data"]["flavor"], "admin x");

  stub_.set_failures(Json::array({{{"prefix", "/api/release/latest"}, {"status", 503}}}));
  auto failed = server_.get("/api/local/release/latest");
  // A cloud error status is relayed as 502 with a message naming that status.
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.json()["msg"], "云端返回 503");

  Server offline;  // its backend is a closed port
  auto unreachable = offline.get("/api/local/release/latest");
  // An unreachable cloud is also 502, with the cause appended after the fixed prefix.
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_TRUE(text::starts_with(unreachable.json()["msg"].get<std::string>(), "拉取云端版本信息失败: "));
}

// An installed layout: the binary, the packaged marker, version.txt and optionally an updater
// that records its working directory and arguments.
struct Install {
  TempDir dir;
  fs::path exe;
  // Copies the binary, marks the install packaged with version 1.8.7 and, if asked, writes a shell
  // script where the updater is expected.
  explicit Install(bool with_updater) {
    exe = dir.path() / fs::path(server_binary()).filename();
    fs::copy_file(server_binary(), exe);
    ::chmod(exe.c_str(), 0755);
    EXPECT_TRUE(write_text_file(dir.path() / "kovra-trade.packaged", "").ok());
    EXPECT_TRUE(write_text_file(dir.path() / "version.txt", "1.8.7\n").ok());
    if (with_updater) {
      fs::path updater = dir.path() / "KovraTradeUpdater.exe";
      // The script writes its working directory and then each argument, one per line, to args.tmp
      // and renames it to args.txt, so a reader polling for args.txt never sees a half-written
      // file.
      EXPECT_TRUE(write_text_file(updater, "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > args.tmp && mv args.tmp args.txt\n").ok());
      ::chmod(updater.c_str(), 0755);
    }
  }
};

TEST(ReleaseApply, PackagedBuildHandsOverToTheUpdater) {
  CloudStub stub;
  configure_release(stub, {{"version", "1.9.0"}, {"size_bytes", 5000}});
  Install install(true);
  Server server({.backend = stub.url(), .executable = install.exe});
  const fs::path staging = server.data_root() / "update_staging";

  // The packaged build reads 1.8.7 from version.txt and compares it with the manifest's 1.9.0.
  auto check = server.get("/api/local/release/check").json()["data"];
  EXPECT_EQ(check["current_version"], "1.8.7");
  EXPECT_EQ(check["latest_version"], "1.9.0");
  EXPECT_EQ(check["has_update"], true);
  EXPECT_EQ(check["size_bytes"], 5000);

  auto premature = server.send("POST", "/api/local/release/apply", "");
  EXPECT_EQ(premature.json()["msg"], "zip 未就绪, 先调 /release/download");

  ASSERT_EQ(download(server).back().name, "ready");
  auto apply = server.send("POST", "/api/local/release/apply", "");
  ASSERT_EQ(apply.status, 200) << apply.body;
  EXPECT_EQ(apply.json()["data"], Json({{"updater_pid_started", true}, {"version", "1.9.0"}}));

  // After a successful apply the server process must exit with code 0 within 3000 ms.
  auto code = server.process().wait_exit(3000);
  ASSERT_TRUE(code.has_value()) << "the server did not exit after the apply";
  EXPECT_EQ(*code, 0);

  const fs::path args_file = staging / "args.txt";
  // The updater runs on its own after the server exits, so args.txt is polled for up to 50 × 50 ms
  // = 2.5 s.
  for (int i = 0; i < 50 && !fs::exists(args_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto lines = text::split_lines(read_file(args_file).value_or(""));
  // Paths are compared in canonical form, with symlinks resolved, since the script's $PWD line is
  // checked against them.
  const std::string program_dir = fs::canonical(install.dir.path()).string();
  std::vector<std::string> expected = {fs::canonical(staging).string(),
                                       "--zip", (staging / "new.zip").string(),
                                       "--target", program_dir,
                                       "--port", "5589",
                                       "--main-exe-name", install.exe.filename().string()};
  // Only the first expected.size() lines are compared, so further arguments are tolerated; a
  // shorter file makes the vectors differ.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::min(lines.size(), expected.size())),
            expected);
  // the copy beside the archive keeps the original's modification time
  EXPECT_EQ(fs::last_write_time(staging / "KovraTradeUpdater.exe"),
            fs::last_write_time(install.dir.path() / "KovraTradeUpdater.exe"));
}

TEST(ReleaseApply, RefusalsInAPackagedBuild) {
  CloudStub stub;
  configure_release(stub, {{"size_bytes", 100}});
  Install install(false);
  Server server({.backend = stub.url(), .executable = install.exe});
  const fs::path staging = server.data_root() / "update_staging";
  ASSERT_EQ(download(server).back().name, "ready");

  // Without the updater the apply is a 500 whose message starts with the not-found text.
  auto missing = server.send("POST", "/api/local/release/apply", "");
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(text::starts_with(missing.json()["msg"].get<std::string>(), "找不到 updater.exe ("));

  // A broken meta file beside the staged archive turns the apply into a 400, and the server keeps
  // running.
  ASSERT_TRUE(write_text_file(staging / "new.meta.json", "{broken").ok());
  auto damaged = server.send("POST", "/api/local/release/apply", "");
  EXPECT_EQ(damaged.status, 400);
  EXPECT_TRUE(text::starts_with(damaged.json()["msg"].get<std::string>(), "meta.json 损坏: "));
  EXPECT_TRUE(server.process().running());
}

}  // namespace
}  // namespace kovra::test
