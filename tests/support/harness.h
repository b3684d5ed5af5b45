// Test harness: temporary HOME directories, free ports, the real kovra-trade binary and the
// cloud stand-in started as child processes, and a small HTTP client for black-box calls.
#pragma once

#include "core/json.h"
#include "http/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra::test {

namespace fs = std::filesystem;

// A fresh directory removed (with its content) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Symbolic links for tests. Where this system makes none (MinGW's C++ library has no
// create_symlink, and Wine 8 accepts CreateSymbolicLinkW without making a link), a test leaves out
// its cases with links, or skips with kNoSymlinks.
bool symlinks_work();
// Links to folders alone. Wine shows a Unix link to a folder as a reparse point (one to a file
// shows as the file), so under Wine make_symlink makes folder links that way.
bool folder_links_work();
// Makes `link` a symbolic link to `target` (a folder link when `target` names a folder, read
// from the link's folder when relative); throws where it cannot.
void make_symlink(const fs::path& target, const fs::path& link);
inline constexpr const char* kNoSymlinks = "this system makes no symbolic links";

int free_port();
bool wait_for_port(int port, int timeout_ms = 10000);

// A child process killed (SIGKILL) and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const fs::path& output_file = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  int pid() const { return pid_; }
  bool running();
  // Waits for the exit; returns the exit code, or nullopt on time-out.
  std::optional<int> wait_exit(int timeout_ms);
  void kill();

 private:
  int pid_ = -1;
  bool reaped_ = false;
};

struct HttpResult {
  int status = 0;
  http::HeaderList headers;
  std::string body;
  http::ClientError error = http::ClientError::none;
  Json json() const;  // throws when the body is not JSON
  std::string header(std::string_view name) const { return http::find_header(headers, name); }
};

HttpResult call(const std::string& method, const std::string& url, const std::string& body = "",
                const http::HeaderList& headers = {});

// A token of the cloud's shape for a user and mode; an empty mode leaves the claim out.
std::string make_token(const Json& payload);
std::string token_for(const std::string& user_id, const std::string& mode = "live");
http::HeaderList bearer(const std::string& token);

// The cloud stand-in on a free port.
class CloudStub {
 public:
  CloudStub();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Json requests() const;
  void reset() const;
  void set_failures(const Json& rules) const;

 private:
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

struct ServerOptions {
  std::string backend;                       // default: an unreachable local port
  std::vector<std::string> extra_args;       // e.g. {"--no-agent"}
  std::map<std::string, std::string> env;    // added to the child's environment
  fs::path executable;                       // default: the built kovra-trade
};

// The real kovra-trade binary on a free port with HOME set to a temporary directory.
class Server {
 public:
  explicit Server(ServerOptions options = {});
  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const fs::path& home() const { return home_.path(); }
  fs::path data_root() const { return home_.path() / ".kovra-trade-hk"; }
  std::string output() const;  // what the process printed so far
  ChildProcess& process() { return *process_; }

  HttpResult get(const std::string& path, const std::string& token = "") const;
  HttpResult post(const std::string& path, const Json& body, const std::string& token = "") const;
  HttpResult send(const std::string& method, const std::string& path, const std::string& body,
                  const std::string& token = "", http::HeaderList headers = {}) const;

 private:
  TempDir home_;
  int port_;
  fs::path log_file_;
  std::unique_ptr<ChildProcess> process_;
};

// A test suite sharing one cloud stand-in and one server (--no-agent) started on it; the
// stand-in's record is cleared before each test. A suite may set kBackendSuffix (e.g. "/").
template <class Suite>
class ServerOnStub : public ::testing::Test {
 protected:
  static constexpr const char* kBackendSuffix = "";
  // Extra environment of the server; a suite hides this to add its own.
  static std::map<std::string, std::string> server_env() { return {}; }
  static void SetUpTestSuite() {
    stub_ = std::make_unique<CloudStub>();
    server_ = std::make_unique<Server>(ServerOptions{
        .backend = stub_->url() + Suite::kBackendSuffix, .extra_args = {"--no-agent"}, .env = Suite::server_env()});
  }
  static void TearDownTestSuite() {
    server_.reset();
    stub_.reset();
  }
  void SetUp() override { stub_->reset(); }

  inline static std::unique_ptr<CloudStub> stub_;
  inline static std::unique_ptr<Server> server_;
};

}  // namespace kovra::test
