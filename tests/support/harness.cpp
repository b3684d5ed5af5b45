/*
 * Implements the shared part of the harness: HTTP calls, test tokens, the choice of server binary
 * and launcher, and the start-up of the cloud stub and server. CloudStub and Server each take a
 * free port, start a ChildProcess and block in wait_for_port, throwing if the port never accepts.
 * Every server request goes through Server::send. get and post only pick the method and body; post
 * also adds the JSON content type. send adds the bearer header and hands the request to call(),
 * which runs http::fetch.
 */
#include "support/harness.h"
#include "support/launch.h"

#include "core/encoding.h"
#include "core/files.h"
#include "core/text.h"

#include <cstdlib>
#include <stdexcept>

namespace kovra::test {

Json HttpResult::json() const { return Json::parse(body); }

HttpResult call(const std::string& method, const std::string& url, const std::string& body,
                const http::HeaderList& headers) {
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers = headers;
  // A reply slower than 60 s ends the read rather than blocking the test forever.
  req.read_timeout = std::chrono::seconds(60);
  auto res = http::fetch(req);
  // Status, headers, body and client error are copied as fetch gave them, so a test can tell a
  // transport failure from an HTTP status.
  return HttpResult{res.status, res.headers, res.body, res.error};
}

// Three dot-separated base64url parts: header JSON, payload JSON and a fixed signature text that
// is not computed from the other two.
std::string make_token(const Json& payload) {
  Json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  return encoding::base64url_encode(header.dump(), false) + "." +
         encoding::base64url_encode(payload.dump(), false) + "." +
         encoding::base64url_encode("test-signature", false);
}

// The user goes in the "sub" claim, and the mode defaults to "live". So token_for("e2e-a") carries
// {"sub":"e2e-a","mode":"live"}, which matches the "live" folder that data_dir builds.
std::string token_for(const std::string& user_id, const std::string& mode) {
  Json payload = {{"sub", user_id}};
  if (!mode.empty()) payload["mode"] = mode;
  return make_token(payload);
}

http::HeaderList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// A set, non-empty KOVRA_TEST_SERVER_BIN wins; unset or empty falls back to the build-time
// KOVRA_TRADE_BIN.
std::string server_binary() {
  const char* bin = std::getenv("KOVRA_TEST_SERVER_BIN");
  return bin && *bin ? std::string(bin) : std::string(KOVRA_TRADE_BIN);
}

// Splits on single spaces and drops the empty words that runs of spaces leave, so "a  b" gives
// {"a","b"}. An unset variable gives an empty list, and the server then starts directly.
std::vector<std::string> launcher() {
  const char* words = std::getenv("KOVRA_TEST_LAUNCHER");
  std::vector<std::string> out;
  if (!words) return out;
  for (const auto& w : text::split(words, " "))
    if (!w.empty()) out.push_back(w);
  return out;
}

// With a launcher, /tmp/h becomes Z:\tmp\h; relative paths are made absolute first.
std::string launched_path(const fs::path& path) {
  if (launcher().empty()) return path.string();
  // Wine maps the build machine's root folder to drive Z:.
  return "Z:" + text::replace_all(fs::absolute(path).string(), "/", "\\");
}

// The stub gets no extra environment and no output file; it must accept within the default 10 s.
CloudStub::CloudStub() : port_(free_port()) {
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{KOVRA_STUB_BIN, "--port", std::to_string(port_)},
      std::map<std::string, std::string>{});
  if (!wait_for_port(port_)) throw std::runtime_error("cloud stub did not start");
}

// reset and set_failures ignore the stub's reply, so a failed control call goes unnoticed here.
Json CloudStub::requests() const { return call("GET", url() + "/__stub/requests").json(); }
void CloudStub::reset() const { call("POST", url() + "/__stub/reset"); }
void CloudStub::set_failures(const Json& rules) const {
  call("POST", url() + "/__stub/failures", rules.dump());
}

// argv is the launcher words, then the binary with its fixed flags, then extra_args. HOME is
// always forced to the temporary folder, overriding options.env.
Server::Server(ServerOptions options) : port_(free_port()) {
  log_file_ = home_.path() / "server.log";
  // With no backend given, a fresh free port is used that nothing listens on.
  std::string backend = options.backend.empty()
                            ? "http://127.0.0.1:" + std::to_string(free_port())
                            : options.backend;
  std::string exe = options.executable.empty() ? server_binary() : options.executable.string();
  std::vector<std::string> argv = launcher();
  for (const auto& a : std::vector<std::string>{exe, "--port", std::to_string(port_), "--backend", backend, "--no-browser"})
    argv.push_back(a);
  for (const auto& a : options.extra_args) argv.push_back(a);
  auto env = options.env;
  env["HOME"] = home_.path().string();
  // Wine hides HOME from the programs it runs; the server also takes its home from KOVRA_HOME.
  if (!launcher().empty()) env["KOVRA_HOME"] = launched_path(home_.path());
  // The account mirror probes a closed port unless the test says otherwise: a test server
  // must never take over the IB Gateway (and its client id) of the developer's own machine.
  env.emplace("KOVRA_IBKR_PORTS", std::to_string(free_port()));
  process_ = std::make_unique<ChildProcess>(argv, env, log_file_);
  // On time-out, the exception carries everything the server logged so far.
  if (!wait_for_port(port_, 15000)) throw std::runtime_error("server did not start: " + output());
}

// A log that does not exist yet reads as empty.
std::string Server::output() const { return read_file(log_file_).value_or(""); }

HttpResult Server::send(const std::string& method, const std::string& path, const std::string& body,
                        const std::string& token, http::HeaderList headers) const {
  // An empty token sends no Authorization header; otherwise the header is appended after the
  // caller's own.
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
