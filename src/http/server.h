// The HTTP server adapter: the only place that sees the HTTP library. It converts requests to
// plain records, hands them to the Router, and writes plain responses or streamed bodies back.
// Each connection runs on a worker of a pool that grows whenever every worker is busy, so
// long-lived streams (chat, downloads) never queue new connections behind them. Answers are
// never compressed (the UI runs on this machine). Request bodies are read raw; multipart forms
// are also split into Request::files and Request::form_fields.
//
// Browser safety: the UI is served by this same server and needs no cross-origin access, so
// only loopback origins are allowed, and requests naming a non-loopback Host are refused
// (protection against DNS rebinding).
#pragma once

#include "http/loopback.h"
#include "http/router.h"

#include <memory>
#include <string>
#include <string_view>

namespace kovra::http {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 5589;
};

class HttpServer {
 public:
  HttpServer(const Router& router, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; false (with the reason) when the port cannot be taken.
  bool bind(std::string* error);
  // Serves until stop(); call after bind().
  void serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::http
