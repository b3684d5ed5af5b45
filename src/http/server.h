// The HTTP server adapter: the only place that sees the HTTP library (Boost.Beast on Asio).
// Connections are event-driven: an idle keep-alive connection costs a descriptor and a small
// buffer, no thread. A whole request is handed as a plain record to the Router on the loop
// thread that read it, and the plain response is written back; a streamed body
// (Response::stream) is produced on that same thread, each chunk written before the next is
// asked for, and the sink notices a departed client. Handlers block (SQLite, calls to the cloud,
// chat streams for minutes), so whenever every loop thread has been inside one handler for a few
// milliseconds another loop thread is added (bounded), so a request waits behind busy handlers
// for a few milliseconds at most; an added thread that has found nothing to do for a while
// leaves again. One loop thread is the rule: several sharing one event loop hand work to each
// other at every turn, which costs more than it gives on a desktop (measured: fewer requests
// per second and twice the 99th percentile with a client on the same two cores).
//
// Limits: a request head must arrive whole within `head_timeout` of its first byte; a body gets
// `body_grace` plus one second per `min_body_rate` bytes, so a client trickling bytes is cut; a
// declared Content-Length over the route's limit is answered 413 before any body is read;
// connections beyond the cap are closed at once with a log line. Answers are never compressed
// (the UI runs on this machine). Request bodies are kept raw; multipart forms are also split
// into Request::files and Request::form_fields.
//
// Browser safety: the UI is served by this same server and needs no cross-origin access, so
// only loopback origins are allowed, and requests naming a non-loopback Host are refused
// (protection against DNS rebinding).
//
// bind() and serve() are called from one thread; stop() from any other.
#pragma once

#include "http/loopback.h"
#include "http/router.h"
#include "http/wire.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kovra::http {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 5589;  // 0: any free port (see HttpServer::port())
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};  // keep-alive, no request
  std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};  // request line and headers
  std::chrono::milliseconds body_grace{std::chrono::seconds(10)};
  size_t min_body_rate = 16 * 1024;  // bytes per second, after the grace
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};  // one answer or chunk
  size_t max_connections = 8192;     // lowered to fit the descriptor limit
  BodyLimits body_limits;
  size_t io_threads = 1;  // loop threads that never leave (at least 1)
  std::chrono::milliseconds idle_thread_exit{std::chrono::seconds(10)};  // for the added ones
};

class HttpServer {
 public:
  HttpServer(const Router& router, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; false (with the reason) when the port cannot be taken.
  bool bind(std::string* error);
  int port() const;  // the bound port
  // Serves until stop(); call after bind().
  void serve();
  // Stops accepting, closes every connection and lets running handlers finish; serve() returns.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::http
