// The server adapter on the wire: an in-process server with short limits, spoken to over raw
// sockets where the point is what a client sends byte by byte.
#include "http/envelope.h"
#include "http/server.h"
#include "support/harness.h"
#include "support/thread_count.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <thread>

namespace kovra::test {
namespace {

using namespace std::chrono_literals;

// A raw client socket; closed on destruction.
class RawClient {
 public:
  // A failed connect is recorded instead of thrown, so tests can ASSERT on connected().
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a socket the server has already closed into a failed return
  // instead of a SIGPIPE that would end the test run. A partial send also counts as a failure.
  bool send(std::string_view data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size()); }

  // Reads until the server closes the connection or `limit` passes; `closed` tells which.
  std::string read_until_closed(std::chrono::milliseconds limit, bool* closed = nullptr) {
    // The remaining time is computed again on each pass. Running out of time or a poll timeout
    // breaks the loop with closed = false, while recv returning 0 or an error means the peer
    // closed.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, size_t(n));
    }
    if (closed) *closed = false;
    return out;
  }

  // Reads until `marker` has arrived (or the time is up).
  std::string read_until(std::string_view marker, std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.find(marker) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// atoi stops at the space after the code, so "HTTP/1.1 413 Payload Too Large" gives 413. An empty
// answer from a silently closed connection gives 0.
int status_of(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

// Everything after the first blank line, or an empty string when the head never ended.
std::string body_of(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The in-process server on a free port, its serve() on a thread of its own.
struct TestServer {
  http::Router router;
  std::unique_ptr<http::HttpServer> server;
  std::jthread thread;
  // The /stream handler counts up here when a write fails or the client is gone.
  std::atomic<int> streams_ended_by_departure{0};
  std::atomic<int> blocked{0};         // requests inside /block now
  std::atomic<bool> unblock{false};    // lets them return

  // The port is forced to 0 so the OS picks a free one. bind() runs before the serving thread
  // starts, so port() is valid as soon as the constructor returns, and a failed bind throws
  // instead of leaving a server that never listens.
  explicit TestServer(http::ServerOptions options = short_limits()) {
    router.get("/ping", [](const http::Request&) { return http::ok("pong"); });
    router.post("/echo", [](const http::Request& req) {
      return http::ok(Json{{"size", req.body.size()}, {"files", req.files.size()}, {"q", req.query("a").value_or("")}});
    });
    router.post("/api/local/stock-files/upload", [](const http::Request& req) { return http::ok(req.body.size()); });
    router.get("/stream", [this](const http::Request&) {
      http::Response res;
      res.content_type = "text/event-stream";
      res.stream = [this](http::StreamSink& sink) {
        // The first three events go out at once and the rest are 10 ms apart. A client that reads
        // "data: 1" and leaves is therefore gone mid-stream.
        for (int i = 0; i < 400; ++i) {  // at most ~4 s
          if (!sink.write("data: " + std::to_string(i) + "\n\n") || !sink.client_connected()) {
            ++streams_ended_by_departure;
            return;
          }
          if (i >= 2) std::this_thread::sleep_for(10ms);
        }
      };
      return res;
    });
    router.get("/block", [this](const http::Request&) {  // a handler waiting on something slow
      ++blocked;
      // The handler polls the flag every 5 ms and gives up after 1000 rounds, about 5 s, so a
      // failing test cannot hang the handler forever.
      for (int i = 0; i < 1000 && !unblock; ++i) std::this_thread::sleep_for(5ms);
      --blocked;
      return http::ok("done");
    });
    router.get("/short-stream", [](const http::Request&) {
      http::Response res;
      res.content_type = "text/plain";
      res.stream = [](http::StreamSink& sink) {
        // The empty write in the middle must not end the chunked body early, since a zero-length
        // chunk is the terminator; the test expects the whole "one,two".
        sink.write("one,");
        sink.write("");
        sink.write("two");
      };
      return res;
    });
    options.port = 0;
    server = std::make_unique<http::HttpServer>(router, options);
    std::string error;
    if (!server->bind(&error)) throw std::runtime_error(error);
    thread = std::jthread([this] { server->serve(); });
  }
  // stop() has to come first, because serve() does not return until then and join would otherwise
  // wait forever.
  ~TestServer() {
    server->stop();
    thread.join();
  }
  // These limits are small enough for the tests to exceed quickly: a 300 ms head limit, and a body
  // rate of 1000 bytes/s after 300 ms of grace. JSON bodies are capped at 1 KiB and the large
  // route at 64 KiB.
  static http::ServerOptions short_limits() {
    http::ServerOptions o;
    o.idle_timeout = 3s;
    o.head_timeout = 300ms;
    o.body_grace = 300ms;
    o.min_body_rate = 1000;
    o.body_limits = {.large = 64 * 1024, .json = 1024};
    return o;
  }
  int port() const { return server->port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
};

// One loop thread serves; handlers that block get threads added, which leave once idle.
TEST(Adapter, BlockingHandlersGetThreadsThatLeaveAgain) {
  http::ServerOptions options = TestServer::short_limits();
  options.idle_thread_exit = 200ms;
  TestServer s(options);
  ASSERT_EQ(call("GET", s.url("/ping")).status, 200);
  // The baseline is taken after a ping, so the thread count already includes the serving loop.
  const int before = threads_of_this_process();
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < 3; ++i) clients.emplace_back([&] { EXPECT_EQ(call("GET", s.url("/block")).status, 200); });
    // The test waits up to 5 s for all three handlers to be blocked at the same time.
    for (int i = 0; i < 500 && s.blocked < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.blocked, 3);  // all three inside their handlers at once
    EXPECT_EQ(call("GET", s.url("/ping")).status, 200);  // and others still served
    s.unblock = true;
  }
  // The test polls for up to 5 s, giving the added threads time to idle past the 200 ms limit and
  // be joined.
  int now = threads_of_this_process();
  for (int i = 0; i < 500 && now > before; ++i) {
    std::this_thread::sleep_for(10ms);
    now = threads_of_this_process();
  }
  EXPECT_LE(now, before);  // the added loop threads have left and were joined
}

// The slow head sends one byte every 50 ms and never completes before the 300 ms head limit. The
// slow body declares 1000 bytes but sends about 20 bytes/s, far below the 1000 bytes/s minimum.
// The loop ends once both sends fail.
TEST(Adapter, SlowHeadAndSlowBodyAreCutWhileOthersAreServed) {
  TestServer s;
  RawClient slow_head(s.port()), slow_body(s.port());
  ASSERT_TRUE(slow_head.connected() && slow_body.connected());
  ASSERT_TRUE(slow_body.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n"));
  // one byte every 50 ms restarts no clock: each would hold its connection forever otherwise
  const std::string head = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  bool head_open = true, body_open = true;
  for (size_t i = 0; i < head.size() && (head_open || body_open); ++i) {
    if (head_open) head_open = slow_head.send(head.substr(i, 1));
    if (body_open) body_open = slow_body.send("x");
    // Between the slow bytes, a normal request must still be answered each round.
    EXPECT_EQ(call("GET", s.url("/ping")).status, 200);
    std::this_thread::sleep_for(50ms);
  }
  bool head_closed = false, body_closed = false;
  const std::string head_answer = slow_head.read_until_closed(3s, &head_closed);
  slow_body.read_until_closed(3s, &body_closed);
  EXPECT_TRUE(head_closed);
  EXPECT_TRUE(body_closed);
  // The head was cut before it was complete, so the ping handler never ran for it.
  EXPECT_EQ(head_answer.find("pong"), std::string::npos);
}

// Each oversized or malformed request must be answered with its status and a JSON body holding
// "detail". Examples: a declared 2048 bytes exceeds the 1024 JSON limit, and 70000 exceeds the
// 65536 upload limit.
TEST(Adapter, LimitsAnsweredAtOnceInJson) {
  TestServer s;
  struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      // declared sizes over the limit: answered before any body byte is sent
      {"json route", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2048\r\n\r\n", 413},
      {"huge declaration", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 136314880\r\n\r\n", 413},
      {"upload route", "POST /api/local/stock-files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 70000\r\n\r\n", 413},
      {"header too large", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 400},
      {"query too long", "GET /ping?" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414},
      {"many parameters", [] {
         std::string q;
         for (int i = 0; i < 10000; ++i) q += "p" + std::to_string(i) + "=1&";
         return "GET /ping?" + q + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
       }(), 414},
      {"not http", "HELLO\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawClient client(s.port());
    client.send(c.request);
    const std::string answer = client.read_until_closed(3s);
    EXPECT_EQ(status_of(answer), c.status) << c.name;
    // Parsing without exceptions yields a discarded value whose contains() is false, so a body
    // that is not JSON fails here as well.
    EXPECT_TRUE(Json::parse(body_of(answer), nullptr, false).contains("detail")) << c.name << ": " << answer;
  }
  // chunked bodies have no declaration: the limit applies as they arrive
  RawClient chunked(s.port());
  // The chunk size 0x800 is 2048 bytes, over the 1 KiB JSON limit, so it is refused while the body
  // arrives.
  chunked.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
               std::string(2048, 'a') + "\r\n0\r\n\r\n");
  EXPECT_EQ(status_of(chunked.read_until_closed(3s)), 413);
  // the large route takes what the JSON routes refuse
  const std::string body(2048, 'a');
  // The same 2048 bytes are within the upload route's 64 KiB.
  EXPECT_EQ(call("POST", s.url("/api/local/stock-files/upload"), body, {{"Content-Type", "application/octet-stream"}}).status, 200);
}

// Two requests pipelined in one send must both be answered on the same connection.
TEST(Adapter, KeepAlivePipeliningExpectContinueAndForms) {
  TestServer s;
  RawClient client(s.port());
  client.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The first read may already hold both answers, and the count covers that case.
  std::string two = client.read_until("pong", 2s);
  two += client.read_until("pong", 2s);
  size_t count = 0;
  for (size_t at = two.find("pong"); at != std::string::npos; at = two.find("pong", at + 1)) ++count;
  EXPECT_EQ(count, 2u) << two;

  // The server must send the interim 100 before the body is sent. The query decodes "%E4%B8%AD" to
  // 中 and "+" to a space.
  client.send("POST /echo?a=%E4%B8%AD+x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_NE(client.read_until("100 Continue\r\n\r\n", 2s).find("HTTP/1.1 100 Continue"), std::string::npos);
  client.send("abc");
  const std::string echoed = client.read_until("}}", 2s);
  EXPECT_NE(echoed.find(R"("size":3)"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find(R"("q":"中 x")"), std::string::npos) << echoed;

  const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nhello\r\n--XyZ--\r\n";
  auto res = call("POST", s.url("/echo"), form, {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  EXPECT_EQ(res.json()["data"]["files"], 1) << res.body;
  auto malformed = call("POST", s.url("/echo"), "junk", {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  EXPECT_EQ(malformed.status, 400);
  // "junk" never contains the boundary, so the form is refused with this detail.
  EXPECT_EQ(malformed.json()["detail"], "Malformed multipart/form-data body");
}

TEST(Adapter, StreamsAreChunkedAndNoticeDeparture) {
  TestServer s;
  auto whole = call("GET", s.url("/short-stream"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "one,two");

  {
    RawClient client(s.port());
    client.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The streamed answer uses chunked encoding. The client closes when its scope ends, right
    // after the second event.
    EXPECT_NE(client.read_until("data: 1\n", 2s).find("Transfer-Encoding: chunked"), std::string::npos);
  }  // the client leaves mid-stream
  // The test waits up to 3 s for the handler to notice. Exactly one departure must be counted, and
  // the server must keep serving afterwards.
  for (int i = 0; i < 300 && s.streams_ended_by_departure == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.streams_ended_by_departure, 1);
  EXPECT_EQ(call("GET", s.url("/ping")).status, 200);
}

// All 300 connections are opened and sent before any answer is read. Connection: close makes each
// answer end with a close, and every one must contain "pong".
TEST(Adapter, ConnectBurstIsServedWhole) {
  TestServer s;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
    clients.back()->send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  int answered = 0;
  for (auto& c : clients) answered += c->read_until_closed(10s).find("pong") != std::string::npos;
  EXPECT_EQ(answered, 300);
}

// Three keep-alive connections fill the cap of 3. A fourth is closed without a single byte, and
// once one slot is freed, requests are served again.
TEST(Adapter, ConnectionsBeyondTheCapAreClosed) {
  auto options = TestServer::short_limits();
  options.max_connections = 3;
  TestServer s(options);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(s.port()));
    idle.back()->send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_NE(idle.back()->read_until("pong", 2s).find("pong"), std::string::npos);
  }
  RawClient refused(s.port());
  bool closed = false;
  refused.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(refused.read_until_closed(2s, &closed), "");
  EXPECT_TRUE(closed);
  idle.pop_back();
  // The freed slot is noticed asynchronously, so the test retries for up to about 1 s.
  for (int i = 0; i < 100 && call("GET", s.url("/ping")).status != 200; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(call("GET", s.url("/ping")).status, 200);
}

}  // namespace
}  // namespace kovra::test
