#include "http/server.h"

#include "core/log.h"
#include "core/memory.h"
#include "core/text.h"
#include "http/descriptor_limit.h"
#include "http/socket_io.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace kovra::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
// A connection's stream with its strand as a concrete type: the type-erased executor of
// beast::tcp_stream cost a few percent of every request.
using Strand = net::strand<net::io_context::executor_type>;
using Stream = beast::basic_stream<tcp, Strand>;

constexpr size_t kHeaderLimit = 64 * 1024;  // request line and headers together
constexpr size_t kTargetLimit = 8 * 1024;   // path and query
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr size_t kDrainBytes = 1024 * 1024;
constexpr int kListenBacklog = 1024;
// After an answer at least this large, the memory its build freed is given back to the system
// (listings of a year's data build megabytes of small records that would otherwise stay).
constexpr size_t kReleaseMemoryAfterBytes = 1024 * 1024;
// Loop threads: handlers run on them, so one that blocks (a database, a call to the cloud, a
// chat stream) holds its thread; a new thread is added whenever every loop thread has been
// inside one handler for longer than kStuckAfter, and leaves after idle_thread_exit without work.
constexpr size_t kMaxLoopThreads = 512;
constexpr auto kStuckAfter = std::chrono::milliseconds(5);
constexpr auto kLateWakeUp = std::chrono::milliseconds(2);

thread_local int t_loop_slot = -1;  // index of the current loop thread, -1 on other threads

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }
// descriptors kept for everything that is not a connection (files, databases, outgoing calls)
constexpr size_t kReservedDescriptors = 256;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

bool is_header_safe(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// `wanted` in lower case; compared without building a lowered copy (this runs for every header
// of every answer)
bool header_is(std::string_view name, std::string_view wanted) {
  return std::equal(name.begin(), name.end(), wanted.begin(), wanted.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
  });
}

bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

std::string_view reason_phrase(int status) {
  const auto reason = view(bhttp::obsolete_reason(bhttp::int_to_status(unsigned(status))));
  return reason.empty() ? "Unknown" : reason;
}

void append_number(std::string& out, uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// The JSON answer the adapter gives for a request it cannot hand to the router.
Response adapter_error(int status, std::string detail) {
  return json_response(Json{{"detail", std::move(detail)}}, status);
}

Response preflight_response(const Request& req) {
  Response out = text_response("OK", "text/plain", 200);
  out.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  std::string asked = req.header("Access-Control-Request-Headers");
  if (!asked.empty()) out.set_header("Access-Control-Allow-Headers", asked);
  out.set_header("Access-Control-Max-Age", "600");
  return out;
}

}  // namespace

class Connection;

struct HttpServer::Impl {
  const Router& router;
  ServerOptions options;
  size_t max_connections = 0;
  std::atomic<bool> stopped{false};
  // Connections unregister in their destructors, which may run while `ioc` is destroyed: what
  // they touch is declared before it.
  std::atomic<size_t> live{0};
  std::mutex connections_mutex;  // guards `connections`
  std::list<std::weak_ptr<Connection>> connections;
  // Since when each loop thread has been inside its current handler (0: not in one).
  std::array<std::atomic<int64_t>, kMaxLoopThreads> handler_since{};
  // Set by a loop thread as it leaves: its slot can be joined and taken again.
  std::array<std::atomic<bool>, kMaxLoopThreads> thread_left{};
  std::atomic<size_t> threads_left_unjoined{0};
  std::atomic<int64_t> last_all_stuck_ns{0};  // when the watcher last found every loop thread stuck
  // The watcher in serve() sleeps on `watch_cv` while no handler runs, so an idle server does
  // not wake every few milliseconds.
  std::atomic<size_t> handlers_running{0};
  std::mutex watch_mutex;
  std::condition_variable watch_cv;
  std::vector<std::jthread> loop_threads;  // started, joined and reused by serve() only

  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_retry{ioc};
  Clock::time_point last_cap_log{};  // touched only by the accept handler (one at a time)
  tcp::endpoint accept_peer;          // the same: the peer of the connection being accepted

  Impl(const Router& r, ServerOptions o) : router(r), options(std::move(o)) {}

  bool host_allowed(const std::string& host) const {
    if (host.empty() || is_loopback_host(host)) return true;
    // a user who binds another address on purpose reaches the server by that address
    const auto name = parse_host_header(host);
    return name && (*name == options.host || *name == "[" + options.host + "]");
  }

  // Browser gate, preflight, form splitting and the router: the answer to a whole request.
  Response answer(Request& req) const {
    const std::string origin = req.header("Origin");
    // "null" is the origin of sandboxed frames and file: pages: as foreign as any other site
    if (!host_allowed(req.header("Host")) || (!origin.empty() && !is_loopback_origin(origin)))
      return adapter_error(403, "Forbidden: only local pages may call this server");
    Response res;
    if (req.method == "OPTIONS" && has_header(req.headers, "Access-Control-Request-Method")) {
      res = preflight_response(req);
    } else {
      const std::string type = req.header("Content-Type");
      if (is_multipart_form(type)) {
        if (!parse_multipart(type, req.body, req)) return adapter_error(400, "Malformed multipart/form-data body");
      } else if (is_urlencoded_form(type)) {
        parse_query(req.body, req.query_params);  // form fields join the query parameters
      }
      res = router.dispatch(req);
    }
    if (!origin.empty()) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Access-Control-Allow-Credentials", "true");
      res.set_header("Vary", "Origin");
    }
    return res;
  }

  void accept();
  void on_accept(const beast::error_code& ec, net::basic_stream_socket<tcp, Strand> socket);

  // A loop thread in a free slot; `stays` for the ones started with the server.
  void add_loop_thread(bool stays) {
    size_t slot = 0;
    while (slot < loop_threads.size() && !thread_left[slot]) ++slot;
    if (slot >= kMaxLoopThreads) return;
    if (slot == loop_threads.size()) {
      loop_threads.emplace_back();
    } else if (loop_threads[slot].joinable()) {
      loop_threads[slot].join();  // it has left: this returns at once
      threads_left_unjoined.fetch_sub(1);
    }
    thread_left[slot] = false;
    loop_threads[slot] = std::jthread([this, slot, stays] {
      t_loop_slot = int(slot);
      while (true) {
        try {
          if (stays) {
            ioc.run();
          } else {
            // an added thread leaves once no moment with every loop thread stuck has come for a
            // while (it finishes the handler it is in first)
            const int64_t leave_after = std::chrono::nanoseconds(options.idle_thread_exit).count();
            while (!stopped && now_ns() - last_all_stuck_ns.load() < leave_after)
              ioc.run_one_for(std::chrono::milliseconds(500));
          }
          break;
        } catch (const std::exception& e) {
          // one connection's failure must not take the loop thread down
          log::get("http")->error("[http] connection failed: {}", e.what());
        }
      }
      threads_left_unjoined.fetch_add(1);  // counted before it can be joined
      thread_left[slot] = true;
      std::lock_guard lock(watch_mutex);  // the watcher joins it
      watch_cv.notify_one();
    });
  }

  // Joins the added threads that have left (their stacks go back to the system).
  void join_threads_that_left() {
    for (size_t i = 0; i < loop_threads.size(); ++i) {
      if (thread_left[i] && loop_threads[i].joinable()) {
        loop_threads[i].join();
        threads_left_unjoined.fetch_sub(1);
      }
    }
  }

  // Whether every loop thread is inside a handler it entered at `limit` (steady ns) or before.
  bool every_loop_thread_inside_since(int64_t limit) const {
    for (size_t i = 0; i < loop_threads.size(); ++i) {
      if (thread_left[i]) continue;
      const int64_t since = handler_since[i].load(std::memory_order_relaxed);
      if (since == 0 || since > limit) return false;
    }
    return true;
  }
};

// Marks the current loop thread as inside a handler for the watcher in serve().
class InHandler {
 public:
  explicit InHandler(HttpServer::Impl& s) : s_(s) {
    if (t_loop_slot < 0) return;
    s_.handler_since[size_t(t_loop_slot)].store(now_ns(), std::memory_order_relaxed);
    if (s_.handlers_running.fetch_add(1) == 0) {
      std::lock_guard lock(s_.watch_mutex);  // the watcher checks and sleeps under it: no lost wake-up
      s_.watch_cv.notify_one();
    }
  }
  ~InHandler() {
    if (t_loop_slot < 0) return;
    s_.handler_since[size_t(t_loop_slot)].store(0, std::memory_order_relaxed);
    s_.handlers_running.fetch_sub(1);
  }
  InHandler(const InHandler&) = delete;
  InHandler& operator=(const InHandler&) = delete;

 private:
  HttpServer::Impl& s_;
};

// One client connection. Everything it does runs on its strand, the handler of a whole request
// included (on whichever loop thread runs the strand then). States: waiting for a request
// (idle), reading head and body, handling (nothing read until the answer is out; a streamed
// answer is written from the handler's thread as it is produced), writing, then idle again or
// closed.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& server, net::basic_stream_socket<tcp, Strand> socket, std::string remote_addr)
      : server_(server), stream_(std::move(socket)), remote_addr_(std::move(remote_addr)) {
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);  // answers are first written without waiting
    ++server_.live;
  }
  ~Connection() {
    {
      std::lock_guard lock(server_.connections_mutex);
      server_.connections.erase(registered_);
    }
    --server_.live;
  }

  void start(std::list<std::weak_ptr<Connection>>::iterator registered) {
    registered_ = registered;
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->wait_request(); });
  }

  void close_from_outside() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  // ---- on the strand ----

  void wait_request() {
    if (buffer_.size() > 0) {
      // the client sent its next request early: take it up through the loop, not by recursing
      // (a pipelined burst would otherwise nest one request per stack frame)
      return net::post(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
    }
    stream_.expires_after(server_.options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_head();
    });
  }

  void read_head() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // checked once the path is known
    // Most requests arrive whole in one read: parse them here rather than through another
    // round of the event loop.
    while (buffer_.size() > 0 && !parser_->is_header_done()) {
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return on_head(ec);
      if (used == 0) break;
    }
    if (parser_->is_header_done()) return on_head({});
    stream_.expires_after(server_.options.head_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      // the request line is parsed before the fields: without a target it was the line itself
      const size_t target = parser_->get().target().size();
      if (target == 0 || target > kTargetLimit) return refuse(414, "Request URI too long");
      return refuse(400, "Request header too large");
    }
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset) {
      return close();
    }
    if (ec) return refuse(400, "Malformed request");
    const auto& head = parser_->get();
    const std::string_view target = view(head.target());
    if (target.size() > kTargetLimit) return refuse(414, "Request URI too long");
    path_ = percent_decode(target.substr(0, target.find('?')), false);
    const size_t limit = body_limit_for(path_, server_.options.body_limits);
    if (auto declared = parser_->content_length(); declared && *declared > limit)
      return refuse(413, "Request body too large");
    parser_->body_limit(limit);
    if (parser_->is_done()) return dispatch();
    body_started_ = Clock::now();
    if (text::to_lower_ascii(view(head[bhttp::field::expect])) == "100-continue") {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(server_.options.write_timeout);
      return net::async_write(stream_, net::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->read_body();
      });
    }
    read_body();
  }

  void read_body() {
    // every byte received buys time: a client sending far below the minimum rate is cut
    const auto& opt = server_.options;
    const auto received = parser_->get().body().size();
    stream_.expires_at(body_started_ + opt.body_grace +
                       std::chrono::milliseconds(received * 1000 / std::max<size_t>(opt.min_body_rate, 1)));
    bhttp::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == bhttp::error::body_limit) return self->refuse(413, "Request body too large");
      if (ec == beast::error::timeout) {
        log::get("http")->warn("[http] request body from {} too slow, connection closed", self->remote_addr_);
        return self->close();
      }
      if (ec) return self->close();
      if (!self->parser_->is_done()) return self->read_body();
      self->dispatch();
    });
  }

  void dispatch() {
    stream_.expires_never();
    request_ = parser_->release();
    parser_.reset();
    keep_alive_ = request_.keep_alive();
    http10_ = request_.version() < 11;
    head_only_ = request_.method() == bhttp::verb::head;
    handle();
  }

  // Answers with `detail` and closes: the rest of the request is not read.
  void refuse(int status, std::string detail) {
    keep_alive_ = false;
    head_only_ = false;
    http10_ = false;
    prepare(adapter_error(status, std::move(detail)), false);
    write_prepared();
  }

  void write_prepared() {
    // An answer that fits into the socket's send buffer goes out at once; only the rest waits
    // for the event loop (with the write time-out).
    std::array<net::const_buffer, 2> buffers{net::buffer(out_head_), net::buffer(out_body_)};
    beast::error_code ec;
    const size_t sent = stream_.socket().write_some(buffers, ec);  // the socket does not block
    if (ec && ec != net::error::would_block && ec != net::error::try_again) return written(ec);
    if (sent == out_head_.size() + out_body_.size()) return written({});
    beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(buffers);
    rest.consume(sent);
    stream_.expires_after(server_.options.write_timeout);
    net::async_write(stream_, rest, [self = shared_from_this()](beast::error_code ec, size_t) { self->written(ec); });
  }

  void written(beast::error_code ec) {
    const bool large = out_body_.size() >= kReleaseMemoryAfterBytes;
    out_head_.clear();
    out_body_.clear();
    out_body_.shrink_to_fit();
    if (large) memory::release_free_memory();
    if (ec) return close();
    if (keep_alive_) return wait_request();
    finish();
  }

  // Closes after the answer: the sending side first, then whatever the client still sends is
  // read away for a moment, so that the answer is not lost to a reset.
  void finish() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    send_shut_down_ = true;
    drain_started_ = Clock::now();
    drained_ = 0;
    scratch_ = std::make_unique<char[]>(kScratchSize);  // only closing connections pay for it
    drain();
  }

  void drain() {
    stream_.expires_at(drain_started_ + kDrainTime);
    stream_.async_read_some(net::buffer(scratch_.get(), kScratchSize), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kDrainBytes) return self->close();
      self->drain();
    });
  }

  void close() {
    beast::error_code ec;
    if (!send_shut_down_) stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  void handle() {
    InHandler busy(server_);
    Response res;
    try {
      Request req = to_request();
      res = server_.answer(req);
    } catch (const std::exception& e) {
      log::get("http")->error("[http] request failed: {}", e.what());
      res = text_response("Internal Server Error", "text/plain", 500);
    } catch (...) {
      log::get("http")->error("[http] request failed");
      res = text_response("Internal Server Error", "text/plain", 500);
    }
    if (res.stream && !head_only_) return stream(std::move(res));
    prepare(std::move(res), false);
    write_prepared();
  }

  Request to_request() {
    Request req;
    req.method = std::string(view(request_.method_string()));
    const std::string_view target = view(request_.target());
    const size_t q = target.find('?');
    req.path = std::move(path_);  // decoded when the head arrived
    if (q != std::string_view::npos) {
      req.raw_query = std::string(target.substr(q + 1));
      parse_query(req.raw_query, req.query_params);
    }
    req.body = std::move(request_.body());
    req.remote_addr = remote_addr_;
    for (const auto& field : request_)
      req.headers.emplace_back(std::string(view(field.name_string())), std::string(view(field.value())));
    request_ = {};
    return req;
  }

  // Puts the status line and headers (and the body, unless streamed) into out_head_/out_body_.
  void prepare(Response&& res, bool streamed) {
    // built by appending into one reserved string: this runs for every answer
    std::string& h = out_head_;
    h.clear();
    h.reserve(256);
    h += "HTTP/1.1 ";
    append_number(h, uint64_t(std::clamp(res.status, 0, 999)));
    h += ' ';
    h += reason_phrase(res.status);
    h += "\r\n";
    for (const auto& [k, v] : res.headers) {
      if (header_is(k, "content-length") || header_is(k, "transfer-encoding") || header_is(k, "connection") ||
          header_is(k, "content-type") || !is_header_safe(k) || !is_header_safe(v)) {
        continue;  // the adapter sets these; a line break would split the answer
      }
      h.append(k).append(": ").append(v).append("\r\n");
    }
    if (is_header_safe(res.content_type)) h.append("Content-Type: ").append(res.content_type).append("\r\n");
    const bool has_body = status_has_body(res.status);
    if (streamed) {
      if (http10_) keep_alive_ = false;  // the body then ends with the connection
      else h += "Transfer-Encoding: chunked\r\n";
    } else if (has_body) {
      h += "Content-Length: ";
      append_number(h, res.body.size());
      h += "\r\n";
    }
    if (!keep_alive_) h += "Connection: close\r\n";
    else if (http10_) h += "Connection: keep-alive\r\n";
    h += "\r\n";
    out_body_ = head_only_ || !has_body ? std::string() : std::move(res.body);
  }

  // Sends `data` from the handler's thread and waits until it is out; false when the client is
  // gone, too slow (write_timeout) or the server stops. The strand is this thread's meanwhile,
  // so nothing else uses the socket.
  bool write_now(std::string_view data) {
    const auto socket = intptr_t(stream_.socket().native_handle());
    const auto deadline = Clock::now() + server_.options.write_timeout;
    while (!data.empty()) {
      if (server_.stopped) return false;
      size_t sent = 0;
      const auto result = socket_io::send_some(socket, data, sent);
      if (result == socket_io::Sent::some) {
        data.remove_prefix(sent);
        continue;
      }
      if (result == socket_io::Sent::failed) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      // wake now and then to notice a stop
      if (!socket_io::wait_writable(socket, int(std::min<int64_t>(left, 200)))) return false;
    }
    return true;
  }

  // A client that closed its connection leaves it readable with nothing to read.
  bool client_still_there() {
    if (server_.stopped) return false;
    return socket_io::peer_still_there(intptr_t(stream_.socket().native_handle()));
  }

  class ChunkSink : public StreamSink {
   public:
    explicit ChunkSink(Connection& c) : c_(c) {}
    bool write(std::string_view data) override {
      if (!ok_) return false;
      if (data.empty()) return true;
      if (c_.http10_) {
        ok_ = c_.write_now(data);
      } else {
        char size[20];
        const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        std::string chunk;
        chunk.reserve(size_t(n) + data.size() + 2);
        chunk.append(size, size_t(n)).append(data).append("\r\n");
        ok_ = c_.write_now(chunk);
      }
      return ok_;
    }
    bool client_connected() const override { return ok_ && c_.client_still_there(); }
    bool ok() const { return ok_; }

   private:
    Connection& c_;
    bool ok_ = true;
  };

  void stream(Response&& res) {
    auto producer = std::move(res.stream);
    res.body.clear();
    prepare(std::move(res), true);
    bool ok = write_now(out_head_);
    out_head_.clear();
    if (ok) {
      ChunkSink sink(*this);
      try {
        producer(sink);
      } catch (const std::exception& e) {
        log::get("http")->error("[http] stream failed: {}", e.what());
        ok = false;
      } catch (...) {
        ok = false;
      }
      ok = ok && sink.ok() && (http10_ || write_now("0\r\n\r\n"));
    }
    if (!ok) return close();
    if (keep_alive_) return wait_request();
    finish();
  }

  HttpServer::Impl& server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::list<std::weak_ptr<Connection>>::iterator registered_;
  std::string remote_addr_;
  std::string path_;  // the decoded path of the request being read
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Clock::time_point body_started_{};
  Clock::time_point drain_started_{};
  size_t drained_ = 0;
  static constexpr size_t kScratchSize = 16 * 1024;
  std::unique_ptr<char[]> scratch_;
  bhttp::request<bhttp::string_body> request_;  // the request being handled
  bool keep_alive_ = true, http10_ = false, head_only_ = false;
  bool send_shut_down_ = false;  // finish() has sent the end of the answer
  std::string out_head_, out_body_;  // the answer being written
};

void HttpServer::Impl::accept() {
  // the peer's address comes with the accepted socket (no extra call to ask for it)
  acceptor.async_accept(net::make_strand(ioc), accept_peer, [this](beast::error_code ec, net::basic_stream_socket<tcp, Strand> socket) {
    on_accept(ec, std::move(socket));
  });
}

void HttpServer::Impl::on_accept(const beast::error_code& ec, net::basic_stream_socket<tcp, Strand> socket) {
  if (stopped || !acceptor.is_open()) return;
  if (ec) {
    // out of descriptors: wait a moment instead of spinning on the same error
    log::get("http")->warn("[http] accept failed: {}", ec.message());
    accept_retry.expires_after(std::chrono::milliseconds(50));
    accept_retry.async_wait([this](beast::error_code) { accept(); });
    return;
  }
  if (live >= max_connections) {
    const auto now = Clock::now();
    if (now - last_cap_log > std::chrono::seconds(10)) {
      log::get("http")->warn("[http] 连接数已达上限 {}，拒绝新连接", max_connections);
      last_cap_log = now;
    }
    beast::error_code ignored;
    socket.close(ignored);
  } else {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(*this, std::move(socket), accept_peer.address().to_string());
    std::list<std::weak_ptr<Connection>>::iterator registered;
    {
      std::lock_guard lock(connections_mutex);
      registered = connections.insert(connections.end(), connection);
    }
    connection->start(registered);
  }
  accept();
}

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::bind(std::string* error) {
  auto& s = *impl_;
  const size_t descriptors = raise_descriptor_limit();
  s.max_connections = s.options.max_connections;
  if (descriptors > 0)
    s.max_connections = std::min(s.max_connections, descriptors > 2 * kReservedDescriptors
                                                        ? descriptors - kReservedDescriptors
                                                        : descriptors / 2);
  beast::error_code ec;
  const auto address = net::ip::make_address(s.options.host == "localhost" ? "127.0.0.1" : s.options.host, ec);
  if (!ec) {
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(s.options.port));
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(endpoint, ec);
    if (!ec) s.acceptor.listen(kListenBacklog, ec);
  }
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    if (error) *error = "cannot listen on " + s.options.host + ":" + std::to_string(s.options.port);
    return false;
  }
  return true;
}

int HttpServer::port() const {
  beast::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void HttpServer::serve() {
  auto& s = *impl_;
  if (s.stopped) return;
  s.accept();
  const size_t base = std::clamp<size_t>(s.options.io_threads, 1, 16);
  for (size_t i = 0; i < base; ++i) s.add_loop_thread(true);
  // This thread watches for handlers that block every loop thread and adds one when they do
  // (bounded by kMaxLoopThreads), and joins the added ones that leave.
  while (!s.stopped) {
    {
      std::unique_lock lock(s.watch_mutex);
      s.watch_cv.wait(lock, [&s] { return s.stopped || s.handlers_running > 0 || s.threads_left_unjoined > 0; });
    }
    if (s.threads_left_unjoined > 0) s.join_threads_that_left();
    if (s.handlers_running == 0) continue;
    const int64_t slept_from = now_ns();
    std::this_thread::sleep_for(kStuckAfter);
    // Woken late, this thread waited for a core, and so may have a short handler that now looks
    // stuck: then only a handler that was already inside before this sleep began counts (a
    // preempted one rarely stays that long; one that waits for a database or a stream does).
    const int64_t now = now_ns();
    const int64_t stuck = std::chrono::nanoseconds(kStuckAfter).count();
    const bool late = now - slept_from > stuck + std::chrono::nanoseconds(kLateWakeUp).count();
    if (s.every_loop_thread_inside_since(late ? slept_from - stuck : now - stuck)) {
      s.last_all_stuck_ns = now_ns();
      s.add_loop_thread(false);
    }
  }
  s.loop_threads.clear();  // joins: handlers running at stop() finish first
}

void HttpServer::stop() {
  auto& s = *impl_;
  if (s.stopped.exchange(true)) return;
  {
    std::lock_guard lock(s.watch_mutex);
    s.watch_cv.notify_all();
  }
  net::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.accept_retry.cancel();
  });
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(s.connections_mutex);
    for (auto& weak : s.connections)
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
  for (auto& connection : open) connection->close_from_outside();
  open.clear();
  s.work.reset();
  s.ioc.stop();
}

}  // namespace kovra::http
