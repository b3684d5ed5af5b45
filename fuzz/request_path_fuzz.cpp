// Fuzz target for the whole request path: the input is the raw bytes a client sends on one
// connection. They go through the real server adapter (head and body parser, limits, browser
// gate, form splitting) to the router with every route group and back through the envelope, on
// a loopback socket of a server started once in this process, with its data folder in a
// temporary HOME and the cloud unreachable.
//
// No input may crash the server, hang it, or be answered with an internal error or a text
// naming the data folder (a path of the user's machine).
#include "cloud/backend.h"
#include "http/client.h"
#include "http/server.h"
#include "server/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

using namespace kovra;

namespace {

struct Fixture {
  std::string home;
  http::Router router;
  std::unique_ptr<http::HttpServer> server;
  std::jthread serving;
  int port = 0;
};

Fixture* fixture = nullptr;

int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nothing listens there afterwards: calls to the cloud are refused at once
  return ntohs(addr.sin_port);
}

void start_server() {
  std::signal(SIGPIPE, SIG_IGN);
  auto* f = new Fixture;
  std::string dir = (std::filesystem::temp_directory_path() / "kovra-fuzz-XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  f->home = dir;
  // "open folder" must not open a window: a file manager that does nothing comes first on PATH
  std::filesystem::create_directories(f->home + "/bin");
  {
    std::ofstream opener(f->home + "/bin/xdg-open");
    opener << "#!/bin/sh\nexit 0\n";
  }
  std::filesystem::permissions(f->home + "/bin/xdg-open", std::filesystem::perms::owner_all);
  ::setenv("PATH", (f->home + "/bin:" + std::getenv("PATH")).c_str(), 1);
  ::setenv("HOME", f->home.c_str(), 1);
  ::setenv("KOVRA_IBKR_PORTS", "off", 1);
  cloud::set_backend_url("http://127.0.0.1:" + std::to_string(unused_port()));
  server::register_route_groups(f->router);

  http::ServerOptions options;
  options.port = 0;
  options.head_timeout = std::chrono::seconds(2);
  options.body_grace = std::chrono::seconds(2);
  f->server = std::make_unique<http::HttpServer>(f->router, options);
  std::string error;
  if (!f->server->bind(&error)) {
    std::fprintf(stderr, "cannot bind: %s\n", error.c_str());
    std::abort();
  }
  f->port = f->server->port();
  f->serving = std::jthread([server = f->server.get()] { server->serve(); });
  fixture = f;
  http::init_client_library();  // before the exit handler below, so that one runs first
  std::atexit([] {
    fixture->server->stop();
    fixture->serving.join();
    std::error_code ec;
    std::filesystem::remove_all(fixture->home, ec);
  });
}

// Sends the input, ends the sending side and reads the answer until the server closes.
std::string exchange(std::string_view input) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(fixture->port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::abort();  // the server is gone
  }
  timeval timeout{10, 0};  // longer than the server's own head and body deadlines
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  size_t sent = 0;
  while (sent < input.size()) {
    const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before reading it all
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::fprintf(stderr, "the server did not finish its answer within 10 s\n");
      std::abort();
    }
    break;
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fixture) start_server();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string answer = exchange(input);
  // the harness itself: a plain read of the settings is answered
  if (input == "GET /api/local/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" && !answer.starts_with("HTTP/1.1 200 ")) {
    std::fprintf(stderr, "the settings read was not answered:\n%s\n", answer.c_str());
    std::abort();
  }
  // Each answer on the connection must be one of ours; pipelined requests give several.
  for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1)) {
    const std::string_view status(answer.data() + at + 9, std::min<size_t>(3, answer.size() - at - 9));
    // a handler that threw is answered with this plain body; a 500 a route chose carries its envelope
    const size_t body = answer.find("\r\n\r\n", at);
    if (status == "500" && body != std::string::npos &&
        std::string_view(answer).substr(body + 4).starts_with("Internal Server Error")) {
      std::fprintf(stderr, "a handler threw:\n%s\n", answer.c_str());
      std::abort();
    }
  }
  if (answer.find(fixture->home) != std::string::npos) {
    std::fprintf(stderr, "an answer names the data folder:\n%s\n", answer.c_str());
    std::abort();
  }
  return 0;
}
