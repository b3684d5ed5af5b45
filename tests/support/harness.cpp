#include "support/harness.h"

#include "core/encoding.h"
#include "core/files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kovra::test {

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "kovra-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool wait_for_port(int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, const fs::path& output_file) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (env.count(key) || key == "KOVRA_AUTH_TOKEN" || key == "KOVRA_LLM_GATEWAY_URL") continue;
    env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  std::string out = output_file.empty() ? "/dev/null" : output_file.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::running() {
  if (reaped_) return false;
  int status;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

std::optional<int> ChildProcess::wait_exit(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

void ChildProcess::kill() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
}

Json HttpResult::json() const { return Json::parse(body); }

HttpResult call(const std::string& method, const std::string& url, const std::string& body,
                const http::HeaderList& headers) {
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers = headers;
  req.read_timeout = std::chrono::seconds(60);
  auto res = http::fetch(req);
  return HttpResult{res.status, res.headers, res.body, res.error};
}

std::string make_token(const Json& payload) {
  Json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  return encoding::base64url_encode(header.dump(), false) + "." +
         encoding::base64url_encode(payload.dump(), false) + "." +
         encoding::base64url_encode("test-signature", false);
}

std::string token_for(const std::string& user_id, const std::string& mode) {
  Json payload = {{"sub", user_id}};
  if (!mode.empty()) payload["mode"] = mode;
  return make_token(payload);
}

http::HeaderList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

CloudStub::CloudStub() : port_(free_port()) {
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{KOVRA_STUB_BIN, "--port", std::to_string(port_)},
      std::map<std::string, std::string>{});
  if (!wait_for_port(port_)) throw std::runtime_error("cloud stub did not start");
}

Json CloudStub::requests() const { return call("GET", url() + "/__stub/requests").json(); }
void CloudStub::reset() const { call("POST", url() + "/__stub/reset"); }
void CloudStub::set_failures(const Json& rules) const {
  call("POST", url() + "/__stub/failures", rules.dump());
}

Server::Server(ServerOptions options) : port_(free_port()) {
  log_file_ = home_.path() / "server.log";
  std::string backend = options.backend.empty()
                            ? "http://127.0.0.1:" + std::to_string(free_port())
                            : options.backend;
  std::string exe = options.executable.empty() ? std::string(KOVRA_TRADE_BIN) : options.executable.string();
  std::vector<std::string> argv = {exe, "--port", std::to_string(port_), "--backend", backend, "--no-browser"};
  for (const auto& a : options.extra_args) argv.push_back(a);
  auto env = options.env;
  env["HOME"] = home_.path().string();
  // The account mirror probes a closed port unless the test says otherwise: a test server
  // must never take over the IB Gateway (and its client id) of the developer's own machine.
  env.emplace("KOVRA_IBKR_PORTS", std::to_string(free_port()));
  process_ = std::make_unique<ChildProcess>(argv, env, log_file_);
  if (!wait_for_port(port_, 15000)) throw std::runtime_error("server did not start: " + output());
}

std::string Server::output() const { return read_file(log_file_).value_or(""); }

HttpResult Server::send(const std::string& method, const std::string& path, const std::string& body,
                        const std::string& token, http::HeaderList headers) const {
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  return call(method, url(path), body, headers);
}

HttpResult Server::get(const std::string& path, const std::string& token) const {
  return send("GET", path, "", token);
}

HttpResult Server::post(const std::string& path, const Json& body, const std::string& token) const {
  return send("POST", path, body.dump(), token, {{"Content-Type", "application/json"}});
}

}  // namespace kovra::test
