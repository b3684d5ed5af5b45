#include "http/server.h"

#include "core/log.h"
#include "core/text.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace kovra::http {

namespace {

// Largest request body accepted (a project file upload is the largest expected).
constexpr size_t kMaxPayload = size_t(120) * 1024 * 1024;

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

// The value of parameter `name` in a header value such as `form-data; name="a"; filename="b.txt"`
// (quotes removed); nullopt when absent. Parameter names compare without regard to case.
std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find_first_of("=;", i);
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    std::string key = text::to_lower_ascii(text::trim(value.substr(i, eq - i)));
    size_t v = eq + 1;
    std::string parsed;
    size_t next;
    if (v < value.size() && value[v] == '"') {
      size_t close = value.find('"', v + 1);
      if (close == std::string_view::npos) close = value.size();
      parsed = std::string(value.substr(v + 1, close - v - 1));
      next = value.find(';', close);
    } else {
      next = value.find(';', v);
      parsed = text::trim(value.substr(v, next == std::string_view::npos ? std::string_view::npos : next - v));
    }
    if (key == name) return parsed;
    i = next;
  }
  return std::nullopt;
}

bool is_multipart_form(std::string_view content_type) {
  return text::to_lower_ascii(text::trim(content_type.substr(0, content_type.find(';')))) == "multipart/form-data";
}

// Splits a multipart/form-data body into parts: those with a file name become files, the others
// form fields (the last of a repeated name wins). False when the body is not well-formed.
bool parse_multipart(std::string_view content_type, std::string_view body, Request& req) {
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return false;
  const std::string delimiter = "--" + *boundary;
  const std::string inner = "\r\n" + delimiter;
  // the first delimiter opens the body or follows a preamble line
  size_t pos;
  if (body.starts_with(delimiter)) {
    pos = delimiter.size();
  } else {
    pos = body.find(inner);
    if (pos == std::string_view::npos) return false;
    pos += inner.size();
  }
  while (true) {
    if (body.substr(pos, 2) == "--") return true;  // closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    size_t content_start;
    std::string_view head;
    if (body.substr(pos, 2) == "\r\n") {  // a part without headers
      content_start = pos + 2;
    } else {
      size_t end = body.find("\r\n\r\n", pos);
      if (end == std::string_view::npos) return false;
      head = body.substr(pos, end - pos);
      content_start = end + 4;
    }
    size_t content_end = body.find(inner, content_start);
    if (content_end == std::string_view::npos) return false;

    UploadedFile part;
    for (const auto& line : text::split(head, "\r\n")) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = text::to_lower_ascii(text::trim(std::string_view(line).substr(0, colon)));
      std::string_view value = std::string_view(line).substr(colon + 1);
      if (name == "content-type") {
        part.content_type = text::trim(value);
      } else if (name == "content-disposition") {
        part.field = header_param(value, "name").value_or("");
        part.filename = header_param(value, "filename").value_or("");
      }
    }
    part.content = std::string(body.substr(content_start, content_end - content_start));
    if (part.filename.empty()) {
      req.form_fields[part.field] = std::move(part.content);
    } else {
      req.files.push_back(std::move(part));
    }
    pos = content_end + inner.size();
  }
}

// Reads the raw request body. The library runs its own multipart parser whenever the request's
// type says multipart/form-data, even for a plain receiver (and then fails for want of a part
// callback), so that type is hidden from it while the bytes are read. The request object is the
// connection's own (the library hands it out as const only).
bool read_raw_body(const httplib::Request& in, const httplib::ContentReader& reader, std::string& body) {
  auto& headers = const_cast<httplib::Headers&>(in.headers);
  auto type = headers.equal_range("Content-Type").first;
  std::string saved;
  const bool hide = type != headers.end() && text::to_lower_ascii(type->second).starts_with("multipart/");
  if (hide) {
    saved = std::move(type->second);
    type->second = "application/octet-stream";
  }
  const size_t declared = std::strtoull(in.get_header_value("Content-Length").c_str(), nullptr, 10);
  body.reserve(std::min(declared, kMaxPayload));
  const bool ok = reader([&](const char* data, size_t n) {
    body.append(data, n);
    return true;
  });
  if (hide) type->second = std::move(saved);
  return ok;
}

// Answers go out uncompressed: the UI runs on this machine, where compressing costs far more
// time than the bytes it saves (brotli at the library's quality takes ~0.1 s per MB of JSON).
// The library compresses whenever the request accepts an encoding, so that header is removed
// from the connection's request once the handler has seen it.
void leave_uncompressed(const httplib::Request& in) {
  const_cast<httplib::Headers&>(in.headers).erase("Accept-Encoding");
}

Request to_request(const httplib::Request& in, std::string body) {
  Request req;
  req.method = in.method;
  req.path = in.path;
  auto q = in.target.find('?');
  if (q != std::string::npos) req.raw_query = in.target.substr(q + 1);
  req.body = std::move(body);
  req.remote_addr = in.remote_addr;
  for (const auto& [k, v] : in.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    req.headers.emplace_back(k, v);
  }
  for (const auto& [k, v] : in.params) req.query_params.emplace(k, v);
  // a GET or OPTIONS body was read (and a multipart one split) by the library
  for (const auto& [field, part] : in.files) {
    if (part.filename.empty()) {
      req.form_fields[field] = part.content;
    } else {
      req.files.push_back({field, part.filename, part.content_type, part.content});
    }
  }
  return req;
}

void write_response(Response&& r, httplib::Response& out) {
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
    out.body = std::move(r.body);  // a forwarded answer can be large: no copy
    out.headers.erase("Content-Type");
    out.set_header("Content-Type", r.content_type);
  }
}

}  // namespace

struct HttpServer::Impl {
  const Router& router;
  ServerOptions options;
  httplib::Server server;

  Impl(const Router& r, ServerOptions o) : router(r), options(std::move(o)) {}

  bool host_allowed(const std::string& host) const {
    if (host.empty() || is_loopback_host(host)) return true;
    // a user who binds another address on purpose reaches the server by that address
    const auto name = parse_host_header(host);
    return name && (*name == options.host || *name == "[" + options.host + "]");
  }

  // `reader` is set for the methods whose body this adapter reads itself (raw, for forwarding).
  void handle(const httplib::Request& in, httplib::Response& out, const httplib::ContentReader* reader) {
    std::string body;
    if (reader) {
      // read the whole body first, whatever the answer: its bytes must not stay on the connection
      if (!read_raw_body(in, *reader, body)) {
        if (out.status == 413) {
          write_response(json_response(Json{{"detail", "Request body too large"}}, 413), out);
        } else {
          write_response(json_response(Json{{"detail", "Request body could not be read"}}, 400), out);
        }
        return;
      }
    } else {
      body = in.body;
    }
    const std::string origin = in.get_header_value("Origin");
    // "null" is the origin of sandboxed frames and file: pages: as foreign as any other site
    if (!host_allowed(in.get_header_value("Host")) || (!origin.empty() && !is_loopback_origin(origin))) {
      write_response(json_response(Json{{"detail", "Forbidden: only local pages may call this server"}}, 403), out);
      return;
    }
    if (!origin.empty()) {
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
    Request req = to_request(in, std::move(body));
    if (reader) {
      const std::string type = in.get_header_value("Content-Type");
      if (is_multipart_form(type)) {
        if (!parse_multipart(type, req.body, req)) {
          write_response(json_response(Json{{"detail", "Malformed multipart/form-data body"}}, 400), out);
          return;
        }
      } else if (text::to_lower_ascii(type).starts_with("application/x-www-form-urlencoded")) {
        // form fields join the query parameters, as they do for a body the library reads
        httplib::Params params;
        httplib::detail::parse_query_text(req.body, params);
        for (auto& [k, v] : params) req.query_params.emplace(k, std::move(v));
      }
    }
    Response res = router.dispatch(req);
    write_response(std::move(res), out);
  }
};

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {
  auto& s = impl_->server;
  s.new_task_queue = [] { return new GrowingPool(16); };
  s.set_tcp_nodelay(true);
  s.set_keep_alive_max_count(100000);
  s.set_payload_max_length(kMaxPayload);
  s.set_read_timeout(30, 0);
  s.set_write_timeout(30, 0);
  auto handler = [this](const httplib::Request& in, httplib::Response& out) {
    impl_->handle(in, out, nullptr);
    leave_uncompressed(in);
  };
  // Methods with a body read it raw here: the library would split a multipart body into parts
  // and leave the raw bytes empty, yet the forwarders pass them on byte for byte.
  httplib::Server::HandlerWithContentReader reading_handler =
      [this](const httplib::Request& in, httplib::Response& out, const httplib::ContentReader& reader) {
        impl_->handle(in, out, &reader);
        leave_uncompressed(in);
      };
  s.Get(".*", handler);
  s.Options(".*", handler);
  s.Post(".*", reading_handler);
  s.Put(".*", reading_handler);
  s.Patch(".*", reading_handler);
  s.Delete(".*", reading_handler);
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
