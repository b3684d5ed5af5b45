// feishu-stub --port N [--app-id ID] [--app-secret S] : a stand-in of the Feishu open platform on
// 127.0.0.1:N for tests and the demo, plus a WeCom group-robot webhook.
//
//   POST /callback/ws/endpoint                           endpoint discovery (checks AppID/AppSecret)
//   GET  /ws?fpid=1&device_id=..&service_id=4242         the long connection (binary frames)
//   POST /open-apis/auth/v3/tenant_access_token/internal the tenant token
//   POST /open-apis/im/v1/messages/{id}/reply            records the reply (checks the token)
//   POST /cgi-bin/webhook/send?key=K                     WeCom webhook: records, errcode 0
//
// Driven by the tests:
//   POST /__stub/deliver {"event": {...}, "fragments": n}  pushes an event to the newest connection
//   POST /__stub/raw {"hex": "..."} or {"size": n}          sends raw bytes (or n zero bytes) as one
//                                                           binary message
//   POST /__stub/drop                                       closes every connection
//   POST /__stub/config {"pongs": bool, "ping_interval": s, "reconnect_interval": s,
//                        "endpoint_code": n, "wecom_errcode": n}
//   GET  /__stub/state    connections, connects, endpoint calls, pings, acks, replies, webhook posts
//   POST /__stub/reset    forgets what was recorded
// Deliveries and replies carry `ts_us` (wall-clock microseconds) for the benchmark.
#include "integrations/feishu_frame.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <string>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;
using Json = nlohmann::ordered_json;
using kovra::integrations::feishu::Frame;

namespace {

// Command-line settings. `port` 0 lets the system choose, and `main` replaces it with the bound
// port so the discovery URL is correct.
struct Options {
  int port = 0;
  std::string app_id = "cli_0123456789abcdef";
  std::string app_secret = "stub-secret";
};

// `ws` points at the stream owned by `ws_session`'s coroutine frame and is only valid while that
// coroutine runs. `outbox` queues whole binary messages for `ws_writer`. Cancelling `wake` ends
// the writer's idle wait.
struct Connection {
  websocket::stream<beast::tcp_stream>* ws = nullptr;
  std::deque<std::string> outbox;
  std::unique_ptr<net::steady_timer> wake;
  bool closing = false;
  int id = 0;
};

// Everything lives on the one event-loop thread: no locks.
struct State {
  Options options;
  bool pongs = true;
  // The two intervals are sent to clients in every `client_config()`.
  int ping_interval = 1;
  int reconnect_interval = 1;
  // A non-zero value makes endpoint discovery refuse with this code.
  int endpoint_code = 0;
  int wecom_errcode = 0;
  int connects = 0;
  int endpoint_calls = 0;
  int pings = 0;
  // One counter feeds both delivery message ids and frame `seq_id`s.
  uint64_t next_seq = 1;
  Json acks = Json::array();
  Json replies = Json::array();
  Json webhook_posts = Json::array();
  // Connections in connect order, so `back()` is the newest.
  std::list<std::shared_ptr<Connection>> connections;
};
State state;

std::string hex_decode(const std::string& hex) {
  std::string out;
  // Takes two hex digits per byte and drops an odd final digit, so "0a1" gives the single byte
  // 0x0a.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Wall-clock microseconds: the benchmark compares the time of a delivery with its reply.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json client_config() {
  // Sent both in the discovery reply and in every pong, so a change through /__stub/config reaches
  // a connected client at its next ping.
  return Json{{"ReconnectCount", -1}, {"ReconnectInterval", state.reconnect_interval}, {"ReconnectNonce", 0},
              {"PingInterval", state.ping_interval}};
}

void send(Connection& c, const std::string& bytes) {
  // Only queues the message. Cancelling the timer cuts the writer's one-hour wait short, so the
  // message goes out at once.
  c.outbox.push_back(bytes);
  if (c.wake) c.wake->cancel();
}

void close_connection(Connection& c) {
  c.closing = true;
  beast::error_code ignored;
  // Closing the socket makes any pending read or write on the stream fail, which ends the
  // session's read loop and the writer.
  c.ws->next_layer().socket().close(ignored);
  if (c.wake) c.wake->cancel();
}

Json deliver(const Json& body) {
  if (state.connections.empty()) return Json{{"delivered", false}, {"error", "no connection"}};
  // Only the newest connection receives the event.
  Connection& c = *state.connections.back();
  const std::string payload = body.value("event", Json::object()).dump();
  // `fragments` below 1 becomes 1, and `step` is the ceiling of size over parts. For a 10-byte
  // payload in 3 parts, step is 4 and fragments 2, 1 and 0 carry bytes 8–9, 4–7 and 0–3. With more
  // parts than bytes, the clamp gives the trailing fragments empty payloads.
  const int parts = std::max(1, body.value("fragments", 1));
  // The id is taken before the loop advances the counter. With `next_seq` at 1 and 3 parts, the id
  // is "msg-1", and fragments 2, 1 and 0 get `seq_id` 1, 2 and 3.
  const std::string message_id = "msg-" + std::to_string(state.next_seq);
  const size_t step = (payload.size() + parts - 1) / parts;
  // fragments go out last-first, so reassembly must not rely on order
  for (int seq = parts - 1; seq >= 0; --seq) {
    Frame f;
    f.seq_id = state.next_seq++;
    f.log_id = 7;
    f.service = 4242;
    f.method = 1;
    f.headers = {{"type", "event"}, {"message_id", message_id}, {"sum", std::to_string(parts)},
                 {"seq", std::to_string(seq)}, {"trace_id", "trace"}};
    f.payload = payload.substr(std::min(payload.size(), seq * step), step);
    send(c, kovra::integrations::feishu::encode_frame(f));
  }
  // The timestamp is taken after queueing, not after the bytes are written.
  return Json{{"delivered", true}, {"message_id", message_id}, {"ts_us", now_us()}};
}

// Drains the outbox in order, then sleeps on `wake` for up to an hour until `send` or
// `close_connection` cancels it. Holding the `shared_ptr` keeps the Connection alive after the
// session removes it from the list. Messages still queued at close are dropped.
awaitable<void> ws_writer(std::shared_ptr<Connection> c) {
  while (!c->closing) {
    while (!c->outbox.empty() && !c->closing) {
      std::string bytes = std::move(c->outbox.front());
      c->outbox.pop_front();
      beast::error_code ec;
      co_await c->ws->async_write(net::buffer(bytes), net::redirect_error(use_awaitable, ec));
      // A write error marks the connection closing and shuts the socket, so the reader also stops.
      if (ec) close_connection(*c);
    }
    if (c->closing) break;
    c->wake->expires_after(std::chrono::hours(1));
    beast::error_code ec;
    co_await c->wake->async_wait(net::redirect_error(use_awaitable, ec));
  }
}

// Owns the websocket stream for the whole connection. It registers the connection, starts the
// writer on the same executor, and reads frames until an error or a close.
awaitable<void> ws_session(websocket::stream<beast::tcp_stream> ws) {
  auto c = std::make_shared<Connection>();
  c->ws = &ws;
  c->wake = std::make_unique<net::steady_timer>(ws.get_executor());
  c->id = ++state.connects;
  ws.binary(true);
  state.connections.push_back(c);
  net::co_spawn(ws.get_executor(), ws_writer(c), net::detached);
  beast::flat_buffer buffer;
  while (!c->closing) {
    beast::error_code ec;
    co_await ws.async_read(buffer, net::redirect_error(use_awaitable, ec));
    if (ec) break;
    const std::string bytes = beast::buffers_to_string(buffer.data());
    // The buffer is emptied after each message, so the next read does not see old bytes.
    buffer.consume(buffer.size());
    auto frame = kovra::integrations::feishu::decode_frame(bytes);
    // Bytes that do not decode as a frame, such as raw zero bytes from /__stub/raw, are ignored.
    if (!frame) continue;
    // Pings (method 0) are counted even when pongs are off. A pong copies the ping frame, keeping
    // its ids and service, and replaces only the headers and the payload.
    if (frame->method == 0 && frame->header("type") == "ping") {
      ++state.pings;
      if (!state.pongs) continue;
      Frame pong = *frame;
      pong.headers = {{"type", "pong"}};
      pong.payload = client_config().dump();
      send(*c, kovra::integrations::feishu::encode_frame(pong));
    } else if (frame->method == 1) {
      Json headers = Json::object();
      for (const auto& [k, v] : frame->headers) headers[k] = v;
      state.acks.push_back(Json{{"seq_id", frame->seq_id}, {"headers", headers},
                                {"payload", frame->payload.value_or("")}, {"connection", c->id}});
    }
  }
  close_connection(*c);
  // After removal, `deliver` targets the next-newest connection.
  state.connections.remove(c);
  // let the writer see `closing` before the stream goes away
  net::steady_timer settle(ws.get_executor(), std::chrono::milliseconds(50));
  beast::error_code ignored;
  co_await settle.async_wait(net::redirect_error(use_awaitable, ignored));
}

// Returns the raw value of the first matching key, without URL decoding. "/x?a=1&key=K" gives "K"
// for "key". Both a bare "key" and a missing key give "".
std::string query_value(const std::string& target, const std::string& name) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return "";
  size_t pos = q + 1;
  while (pos < target.size()) {
    size_t amp = target.find('&', pos);
    if (amp == std::string::npos) amp = target.size();
    const std::string pair = target.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    pos = amp + 1;
  }
  return "";
}

// Dispatches on the path alone, so any HTTP method works. An unparsable body becomes a non-object,
// and each branch checks for that. Errors are reported in the JSON `code` field with status 200;
// only an unknown path sets 404.
Json handle(const bhttp::request<bhttp::string_body>& req, int& status) {
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));
  const Json body = Json::parse(req.body(), nullptr, false);
  status = 200;
  if (path == "/callback/ws/endpoint") {
    ++state.endpoint_calls;
    // The refusal is checked before the credentials, and the call is still counted.
    if (state.endpoint_code != 0) return Json{{"code", state.endpoint_code}, {"msg", "stub refusal"}, {"data", Json::object()}};
    if (!body.is_object() || body.value("AppID", "") != state.options.app_id ||
        body.value("AppSecret", "") != state.options.app_secret)
      return Json{{"code", 10014}, {"msg", "app secret invalid"}, {"data", Json::object()}};
    // The call count goes into `device_id`, so each discovery hands out a distinct URL.
    const std::string url = "ws://127.0.0.1:" + std::to_string(state.options.port) + "/ws?fpid=1&device_id=d" +
                            std::to_string(state.endpoint_calls) + "&service_id=4242&ticket=t";
    return Json{{"code", 0}, {"msg", "ok"}, {"data", {{"URL", url}, {"ClientConfig", client_config()}}}};
  }
  if (path == "/open-apis/auth/v3/tenant_access_token/internal") {
    if (!body.is_object() || body.value("app_id", "") != state.options.app_id ||
        body.value("app_secret", "") != state.options.app_secret)
      return Json{{"code", 10014}, {"msg", "app secret invalid"}};
    return Json{{"code", 0}, {"msg", "ok"}, {"tenant_access_token", "t-stub"}, {"expire", 7200}};
  }
  if (path.starts_with("/open-apis/im/v1/messages/") && path.ends_with("/reply")) {
    if (std::string(req[bhttp::field::authorization]) != "Bearer t-stub")
      return Json{{"code", 99991663}, {"msg", "invalid tenant token"}};
    // 26 is the length of "/open-apis/im/v1/messages/" and 6 the length of "/reply".
    // ".../messages/om_1/reply" yields "om_1".
    const std::string id = path.substr(26, path.size() - 26 - 6);
    // `content` is itself a JSON string, parsed a second time to pull out `text`.
    Json content = body.is_object() ? Json::parse(body.value("content", ""), nullptr, false) : Json();
    state.replies.push_back(Json{{"message_id", id},
                                 {"msg_type", body.is_object() ? body.value("msg_type", "") : ""},
                                 {"text", content.is_object() ? content.value("text", "") : ""},
                                 {"ts_us", now_us()}});
    return Json{{"code", 0}, {"msg", "success"}, {"data", {{"message_id", "om_reply"}}}};
  }
  if (path == "/cgi-bin/webhook/send") {
    // The post is recorded before the configured error is applied, so failed posts still appear in
    // /__stub/state.
    state.webhook_posts.push_back(Json{{"key", query_value(target, "key")}, {"body", body}});
    if (state.wecom_errcode != 0) return Json{{"errcode", state.wecom_errcode}, {"errmsg", "stub errmsg"}};
    return Json{{"errcode", 0}, {"errmsg", "ok"}};
  }
  if (path == "/__stub/deliver") return deliver(body.is_object() ? body : Json::object());
  if (path == "/__stub/raw") {
    // `size` takes priority over `hex`. The bytes go to every open connection, not only the
    // newest.
    const std::string bytes =
        body.contains("size") ? std::string(body["size"].get<size_t>(), '\0') : hex_decode(body.value("hex", ""));
    for (auto& c : state.connections) send(*c, bytes);
    return Json{{"ok", true}};
  }
  if (path == "/__stub/drop") {
    auto all = state.connections;
    // Sockets are only closed here. Each connection leaves `state.connections` when its session's
    // read fails later, so /__stub/state may still count it right afterwards.
    for (auto& c : all) close_connection(*c);
    return Json{{"ok", true}, {"dropped", all.size()}};
  }
  if (path == "/__stub/config") {
    // Only keys present in the body change.
    if (body.contains("pongs")) state.pongs = body["pongs"].get<bool>();
    if (body.contains("ping_interval")) state.ping_interval = body["ping_interval"].get<int>();
    if (body.contains("reconnect_interval")) state.reconnect_interval = body["reconnect_interval"].get<int>();
    if (body.contains("endpoint_code")) state.endpoint_code = body["endpoint_code"].get<int>();
    if (body.contains("wecom_errcode")) state.wecom_errcode = body["wecom_errcode"].get<int>();
    return Json{{"ok", true}};
  }
  if (path == "/__stub/state")
    return Json{{"connections", state.connections.size()}, {"connects", state.connects},
                {"endpoint_calls", state.endpoint_calls}, {"pings", state.pings}, {"acks", state.acks},
                {"replies", state.replies}, {"webhook_posts", state.webhook_posts}};
  // Clears the recorded data and the refusal and pong settings. The counters `connects` and
  // `endpoint_calls`, both intervals and `next_seq` are kept.
  if (path == "/__stub/reset") {
    state.acks = Json::array();
    state.replies = Json::array();
    state.webhook_posts = Json::array();
    state.pings = 0;
    state.pongs = true;
    state.endpoint_code = 0;
    state.wecom_errcode = 0;
    return Json{{"ok", true}};
  }
  status = 404;
  return Json{{"code", 404}, {"msg", "not found"}};
}

// Serves keep-alive HTTP requests one at a time. A websocket upgrade hands the stream to
// `ws_session`, and this coroutine ends when that session does.
awaitable<void> http_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    beast::error_code ec;
    co_await bhttp::async_read(stream, buffer, req, net::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    if (websocket::is_upgrade(req)) {
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      co_await ws.async_accept(req, net::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      co_await ws_session(std::move(ws));
      co_return;
    }
    int status = 200;
    const Json answer = handle(req, status);
    // Answers with status 200 unless `handle` set 404, and echoes the request's HTTP version.
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), req.version()};
    res.set(bhttp::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = answer.dump();
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, net::redirect_error(use_awaitable, ec));
    if (ec || !req.keep_alive()) co_return;
  }
}

awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(use_awaitable, ec));
    // Failed accepts are skipped, and listening continues.
    if (ec) continue;
    net::co_spawn(acceptor.get_executor(), http_session(std::move(socket)), net::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a peer that has gone away then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Flags come in flag/value pairs. Unknown flags are skipped, and a final flag without a value is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--port") state.options.port = std::stoi(value);
    else if (flag == "--app-id") state.options.app_id = value;
    else if (flag == "--app-secret") state.options.app_secret = value;
  }
  // A single-threaded loop, which is what lets `State` go without locks.
  net::io_context ioc(1);
  tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(state.options.port)});
  // Reads back the actually bound port, since port 0 lets the system choose. It is printed so a
  // test harness can find it.
  state.options.port = acceptor.local_endpoint().port();
  std::printf("feishu-stub listening on 127.0.0.1:%d\n", state.options.port);
  std::fflush(stdout);
  net::co_spawn(ioc, listen(acceptor), net::detached);
  ioc.run();
}
