// cloud-stub --port N : serves the cloud contract on 127.0.0.1:N until killed.
#include "stub.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include <openssl/evp.h>
#include <zlib.h>

namespace stub {

State& state() {
  static State s;
  return s;
}

void reply_json(httplib::Response& res, const Json& body, int status) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void apply_rule(const Json& rule, httplib::Response& res) {
  res.status = rule.value("status", 500);
  std::string body = rule.value("body", std::string("{\"error\":\"stub failure\"}"));
  if (rule.value("gzip", false)) {
    body = gzip(body);
    res.set_header("Content-Encoding", "gzip");
  }
  if (rule.contains("headers") && rule["headers"].is_object())
    for (const auto& [k, v] : rule["headers"].items()) res.set_header(k, v.get<std::string>());
  res.set_content(body, rule.value("content_type", std::string("application/json")));
}

std::string to_base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace stub

namespace {

// The library splits a multipart/form-data body into parts and leaves the raw body empty; the
// stand-in records the raw bytes, so the type is disguised until the body has been read and
// put back before the request is recorded. (The request is the connection's own object; the
// library only hands it out as const.)
constexpr std::string_view kHiddenType = "application/x-stub-hidden-multipart; was=";

void hide_multipart_type(httplib::Request& req) {
  auto type = req.headers.equal_range("Content-Type").first;
  if (type != req.headers.end() && type->second.rfind("multipart/", 0) == 0)
    type->second = std::string(kHiddenType) + type->second;
}

void restore_multipart_type(httplib::Request& req) {
  auto type = req.headers.equal_range("Content-Type").first;
  if (type != req.headers.end() && type->second.rfind(kHiddenType, 0) == 0)
    type->second.erase(0, kHiddenType.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int port = 5011;
  std::string host = "127.0.0.1";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--host") == 0) host = argv[i + 1];
  }
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  server.set_payload_max_length(size_t(512) * 1024 * 1024);

  // Apply the failure rules a test configured. A rule that answers by itself does so before the
  // request body is read, so such requests are recorded without their body.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/__stub", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
    hide_multipart_type(const_cast<httplib::Request&>(req));
    stub::Json rule;
    {
      auto& st = stub::state();
      std::lock_guard lock(st.mutex);
      for (const auto& r : st.failures) {
        if (req.path.rfind(r.value("prefix", std::string("/")), 0) == 0) {
          rule = r;
          break;
        }
      }
    }
    if (rule.is_null()) return httplib::Server::HandlerResponse::Unhandled;
    if (int delay = rule.value("delay_ms", 0); delay > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (rule.value("drop", false)) {
      // promise a body, then close the connection without sending it
      res.status = 200;
      res.set_content_provider(size_t(1000), "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return httplib::Server::HandlerResponse::Handled;
    }
    if (rule.value("status", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
    stub::apply_rule(rule, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  // Record every request once its body has been read (just before the answer is written).
  server.set_post_routing_handler([](const httplib::Request& req, httplib::Response&) {
    if (req.path.rfind("/__stub", 0) == 0) return;
    restore_multipart_type(const_cast<httplib::Request&>(req));
    stub::Json headers = stub::Json::object();
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      headers[k] = v;
    }
    auto q = req.target.find('?');
    auto& st = stub::state();
    std::lock_guard lock(st.mutex);
    st.requests.push_back({{"method", req.method},
                           {"path", req.path},
                           {"query", q == std::string::npos ? "" : req.target.substr(q + 1)},
                           {"headers", headers},
                           {"body", req.body},
                           {"body_base64", stub::to_base64(req.body)}});
  });

  stub::register_control(server);
  stub::register_auth(server);
  stub::register_market(server);
  stub::register_search(server);
  stub::register_release(server);
  stub::register_llm(server);
  stub::register_catch_all(server);

  std::printf("cloud-stub listening on http://%s:%d\n", host.c_str(), port);
  std::fflush(stdout);
  if (!server.listen(host, port)) {
    std::fprintf(stderr, "cloud-stub: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  return 0;
}
