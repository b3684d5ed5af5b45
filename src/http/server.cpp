#include "http/server.h"

#include "core/log.h"
#include "core/text.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kovra::http {

namespace {

// A worker pool that starts small and adds a worker whenever a connection arrives while all
// workers are busy; workers above the base count leave after a minute without work.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t base) : base_(base) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < base_; ++i) start_worker_locked();
  }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size()) start_worker_locked();
    cond_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
    }
    cond_.notify_all();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return alive_ == 0; });
  }

 private:
  void start_worker_locked() {
    ++alive_;
    std::thread([this] { work(); }).detach();
  }

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      bool got = cond_.wait_for(lock, std::chrono::seconds(60),
                                [&] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (jobs_.empty()) {
        if (shutdown_ || (!got && alive_ > base_)) break;
        continue;
      }
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // a connection's failure must not take the worker down
      }
      lock.lock();
    }
    --alive_;
    done_.notify_all();
  }

  const size_t base_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable cond_, done_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0, alive_ = 0;
  bool shutdown_ = false;
};

class SinkAdapter : public StreamSink {
 public:
  explicit SinkAdapter(httplib::DataSink& sink) : sink_(sink) {}
  bool write(std::string_view data) override {
    if (!ok_) return false;
    if (data.empty()) return true;
    ok_ = sink_.write(data.data(), data.size());
    return ok_;
  }
  bool client_connected() const override { return ok_ && sink_.is_writable(); }

 private:
  httplib::DataSink& sink_;
  bool ok_ = true;
};

std::string host_without_port(std::string_view host) {
  if (host.starts_with('[')) {
    auto end = host.find(']');
    return std::string(host.substr(0, end == std::string_view::npos ? host.size() : end + 1));
  }
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(':') == colon) return std::string(host.substr(0, colon));
  return std::string(host);
}

Request to_request(const httplib::Request& in) {
  Request req;
  req.method = in.method;
  req.path = in.path;
  auto q = in.target.find('?');
  if (q != std::string::npos) req.raw_query = in.target.substr(q + 1);
  req.body = in.body;
  req.remote_addr = in.remote_addr;
  for (const auto& [k, v] : in.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    req.headers.emplace_back(k, v);
  }
  for (const auto& [k, v] : in.params) req.query_params.emplace(k, v);
  for (const auto& [field, part] : in.files) {
    if (part.filename.empty()) {
      req.form_fields[field] = part.content;
    } else {
      req.files.push_back({field, part.filename, part.content_type, part.content});
    }
  }
  return req;
}

void write_response(const Response& r, httplib::Response& out) {
  out.status = r.status;
  for (const auto& [k, v] : r.headers) out.set_header(k, v);
  if (r.stream) {
    auto producer = r.stream;
    out.set_chunked_content_provider(r.content_type, [producer](size_t, httplib::DataSink& sink) {
      SinkAdapter adapter(sink);
      producer(adapter);
      sink.done();
      return true;
    });
  } else {
    out.set_content(r.body, r.content_type);
  }
}

}  // namespace

bool is_loopback_host(std::string_view host_header) {
  std::string host = text::to_lower_ascii(host_without_port(text::trim(host_header)));
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool is_loopback_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.starts_with(scheme)) return is_loopback_host(origin.substr(scheme.size()));
  }
  return false;
}

struct HttpServer::Impl {
  const Router& router;
  ServerOptions options;
  httplib::Server server;

  Impl(const Router& r, ServerOptions o) : router(r), options(std::move(o)) {}

  bool host_allowed(const std::string& host) const {
    if (host.empty() || is_loopback_host(host)) return true;
    // a user who binds another address on purpose reaches the server by that address
    return host_without_port(host) == options.host;
  }

  void handle(const httplib::Request& in, httplib::Response& out) {
    const std::string origin = in.get_header_value("Origin");
    if (!host_allowed(in.get_header_value("Host")) ||
        (!origin.empty() && origin != "null" && !is_loopback_origin(origin))) {
      write_response(json_response(Json{{"detail", "Forbidden: only local pages may call this server"}}, 403), out);
      return;
    }
    if (!origin.empty() && origin != "null") {
      out.set_header("Access-Control-Allow-Origin", origin);
      out.set_header("Access-Control-Allow-Credentials", "true");
      out.set_header("Vary", "Origin");
    }
    if (in.method == "OPTIONS" && in.has_header("Access-Control-Request-Method")) {
      out.status = 200;
      out.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
      std::string asked = in.get_header_value("Access-Control-Request-Headers");
      if (!asked.empty()) out.set_header("Access-Control-Allow-Headers", asked);
      out.set_header("Access-Control-Max-Age", "600");
      out.set_content("OK", "text/plain");
      return;
    }
    Request req = to_request(in);
    Response res = router.dispatch(req);
    write_response(res, out);
  }
};

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {
  auto& s = impl_->server;
  s.new_task_queue = [] { return new GrowingPool(16); };
  s.set_tcp_nodelay(true);
  s.set_keep_alive_max_count(100000);
  s.set_payload_max_length(size_t(120) * 1024 * 1024);
  s.set_read_timeout(30, 0);
  s.set_write_timeout(30, 0);
  auto handler = [this](const httplib::Request& in, httplib::Response& out) { impl_->handle(in, out); };
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    std::string method = m;
    if (method == "GET") s.Get(".*", handler);
    else if (method == "POST") s.Post(".*", handler);
    else if (method == "PUT") s.Put(".*", handler);
    else if (method == "PATCH") s.Patch(".*", handler);
    else if (method == "DELETE") s.Delete(".*", handler);
    else s.Options(".*", handler);
  }
  s.set_exception_handler([](const httplib::Request&, httplib::Response& out, std::exception_ptr) {
    out.status = 500;
    out.set_content("Internal Server Error", "text/plain");
  });
}

HttpServer::~HttpServer() = default;

bool HttpServer::bind(std::string* error) {
  if (!impl_->server.bind_to_port(impl_->options.host, impl_->options.port)) {
    if (error) *error = "cannot listen on " + impl_->options.host + ":" + std::to_string(impl_->options.port);
    return false;
  }
  return true;
}

void HttpServer::serve() { impl_->server.listen_after_bind(); }
void HttpServer::stop() { impl_->server.stop(); }

}  // namespace kovra::http
