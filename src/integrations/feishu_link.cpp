/*
 * Keeps one bot's long connection alive. Each round posts the app credentials to the platform's
 * endpoint route, opens a plain or TLS WebSocket to the returned URL and runs a Session until it
 * ends, then waits and repeats. A Session pairs its reader loop (run) with a detached writer
 * coroutine on the same executor. They share the outbox, the closing flag and two timers, and
 * end() is the single way down: it closes the socket so the pending read fails. keep_connected
 * returns on a refusal from discovery or the handshake, or once failures pass reconnect_count, and
 * run_long_connection also returns when stop is requested.
 */
#include "integrations/feishu_link.h"

#include "core/encoding.h"
#include "core/log.h"
#include "integrations/feishu_frame.h"
#include "integrations/tls_roots.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <memory>

namespace kovra::integrations::feishu {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Deadline for the TCP connect, the TLS handshake and the HTTP exchange. talk() also passes it as
// the handshake value of the WebSocket timeout option.
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);
// The Reassembler drops a partial set untouched for more than this, so one exactly 5 s old is
// kept.
constexpr auto kFragmentKeep = std::chrono::seconds(5);
constexpr size_t kMaxPartials = 32;
constexpr int kMaxFragments = 64;
constexpr auto kHealthySession = std::chrono::seconds(30);  // a connection that lived this long was fine
// 300000 ms is five minutes, the ceiling of the retry floor in keep_connected.
constexpr auto kMaxBackoff = std::chrono::milliseconds(300000);

auto logger() { return log::get("feishu"); }

// tls comes from the scheme (https or wss). port is kept as text because it goes straight to the
// resolver.
struct Url {
  bool tls = false;
  std::string host, port, target;
};

std::optional<Url> parse_url(std::string_view url) {
  Url u;
  if (url.starts_with("https://") || url.starts_with("wss://")) u.tls = true;
  else if (!url.starts_with("http://") && !url.starts_with("ws://")) return std::nullopt;
  // The scheme checks above guarantee "://" is present, so the +3 never runs past the end.
  url.remove_prefix(url.find("://") + 3);
  const size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    u.host = std::string(authority.substr(0, colon));
    u.port = std::string(authority.substr(colon + 1));
  } else {
    u.host = std::string(authority);
    u.port = u.tls ? "443" : "80";
  }
  // Rejects forms such as "h:" (empty port) or ":80" (empty host).
  if (u.host.empty() || u.port.empty()) return std::nullopt;
  return u;
}

// Returns the raw, undecoded value of the first pair whose name matches, or "" when there is no
// query or no match. Example: "/ws?device_id=7&service_id=33" with "service_id" gives "33".
std::string query_value(std::string_view target, std::string_view name) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const size_t eq = pair.find('=');
    // With no '=', substr(0, npos) is the whole pair, so a bare "service_id" would equal the name.
    // The eq check keeps such a pair from matching.
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

// --- the endpoint discovery call ---

struct Discovery {
  // Defaults to retry, so every early return in discover() that does not set kind asks for another
  // attempt.
  enum Kind { ok, retry, refused } kind = retry;
  std::string url;
  std::optional<ClientConfig> config;
  std::string error;
};

// The body limit is 1 MiB. A larger response, like any transport error, throws through
// use_awaitable to the caller.
template <class Stream>
awaitable<bhttp::response<bhttp::string_body>> exchange(Stream& stream, bhttp::request<bhttp::string_body>& req) {
  co_await bhttp::async_write(stream, req, use_awaitable);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(1 << 20);
  co_await bhttp::async_read(stream, buffer, parser, use_awaitable);
  co_return parser.release();
}

// Sends an HTTP/1.1 JSON POST over plain TCP or TLS, chosen by the URL scheme. Resolve, connect,
// handshake and read failures all surface as exceptions, which discover() catches.
awaitable<bhttp::response<bhttp::string_body>> post_json(net::ssl::context& tls, const Url& u, std::string body) {
  auto ex = co_await net::this_coro::executor;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(u.host, u.port, use_awaitable);
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, u.target, 11};
  req.set(bhttp::field::host, u.host);
  req.set(bhttp::field::content_type, "application/json");
  req.set("locale", "zh");
  req.body() = std::move(body);
  req.prepare_payload();
  if (!u.tls) {
    beast::tcp_stream stream(ex);
    stream.expires_after(kHandshakeTimeout);
    co_await stream.async_connect(endpoints, use_awaitable);
    auto res = co_await exchange(stream, req);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return res;
  }
  beast::ssl_stream<beast::tcp_stream> stream(ex, tls);
  // SNI must be set before the handshake so the server can pick its certificate. The verify
  // callback then checks that certificate against u.host.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str()))
    throw std::runtime_error("TLS SNI failed");
  stream.set_verify_callback(net::ssl::host_name_verification(u.host));
  // The deadline is set once and never reset, so it bounds the connect, the handshake and the
  // whole exchange together.
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, use_awaitable);
  co_await stream.async_handshake(net::ssl::stream_base::client, use_awaitable);
  co_return co_await exchange(stream, req);
}

// (built outside the coroutine: g++ 12 mishandles initializer lists inside one)
std::string discovery_body(const LinkOptions& o) { return Json{{"AppID", o.app_id}, {"AppSecret", o.app_secret}}.dump(); }

// Only an unusable base URL or a non-retryable platform code returns refused. Transport errors,
// non-200 statuses, unparsable bodies and a missing URL all return retry.
awaitable<Discovery> discover(net::ssl::context& tls, const LinkOptions& o) {
  Discovery d;
  auto u = parse_url(o.base_url + "/callback/ws/endpoint");
  if (!u) {
    d.kind = Discovery::refused;
    d.error = "开放平台地址无效";
    co_return d;
  }
  bhttp::response<bhttp::string_body> res;
  std::string body = discovery_body(o);
  try {
    res = co_await post_json(tls, *u, std::move(body));
  } catch (const std::exception& e) {
    d.error = fmt::format("endpoint 请求失败: {}", e.what());
    co_return d;
  }
  if (res.result_int() != 200) {
    d.error = fmt::format("endpoint HTTP {}", res.result_int());
    co_return d;
  }
  // Parsing without exceptions yields a discarded value instead of throwing on a bad body.
  const Json j = Json::parse(res.body(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    d.error = "endpoint 响应不是 JSON";
    co_return d;
  }
  // A reply without a numeric code reads as -1. That is neither retryable code, so it refuses for
  // good.
  const int64_t code = j.value("code", int64_t{-1});
  const std::string msg = j.contains("msg") && j["msg"].is_string() ? j["msg"].get<std::string>() : "";
  if (code != 0) {
    // "system busy" and the platform's internal error are worth retrying; anything else (bad
    // credentials, an app without long-connection mode) will not get better by itself.
    d.kind = code == 1 || code == 1000040343 ? Discovery::retry : Discovery::refused;
    d.error = fmt::format("endpoint code={} msg={}", code, msg);
    co_return d;
  }
  // A missing or non-object data field becomes an empty object, which then fails the URL check as
  // a retry.
  const Json data = j.contains("data") && j["data"].is_object() ? j["data"] : Json::object();
  if (!data.contains("URL") || !data["URL"].is_string() || data["URL"].get<std::string>().empty()) {
    d.error = "endpoint 响应缺少 URL";
    co_return d;
  }
  d.kind = Discovery::ok;
  d.url = data["URL"].get<std::string>();
  // An invalid ClientConfig parses to nullopt, and keep_connected then keeps its previous config.
  if (data.contains("ClientConfig")) d.config = parse_client_config(data["ClientConfig"]);
  co_return d;
}

// --- one connected session ---

struct SessionOutcome {
  bool established = false;  // the WebSocket was up (a later drop restarts the attempt count)
  bool refused = false;      // the platform refused the upgrade for good
  std::string reason;
};

// The template covers both the plain and the TLS WebSocket. All references point into talk()'s
// frame. config refers to keep_connected's ClientConfig, so a pong's update also steers later
// reconnect decisions.
template <class Ws>
struct Session {
  Ws& ws;
  const LinkOptions& options;
  const LinkEvents& events;
  ClientConfig& config;
  int32_t service = 0;
  std::deque<std::string> outbox;  // encoded frames waiting for the writer
  net::steady_timer wake;          // cancelled to wake the writer
  net::steady_timer writer_done;   // cancelled when the writer has ended
  // Set once, by end(). Both loops check it after every await.
  bool closing = false;
  // run() waits for this to become false before returning, so the Session and the stream outlive
  // the detached writer.
  bool writer_running = true;
  // Updated on every read, text messages included. The writer compares it with its last ping time.
  Clock::time_point last_inbound = Clock::now();
  std::string reason;
  Reassembler fragments;

  Session(Ws& w, const LinkOptions& o, const LinkEvents& e, ClientConfig& c)
      : ws(w), options(o), events(e), config(c), wake(w.get_executor()), writer_done(w.get_executor()) {}

  // Only the first call counts, so the first reason wins. Closing the socket aborts a pending read
  // or write, and cancelling wake rouses a writer sleeping on its timer.
  void end(std::string why) {
    if (closing) return;
    closing = true;
    reason = std::move(why);
    wake.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // If the writer is in the middle of a write, the cancel has no wait to hit. The inner loop still
  // drains the new frame before sleeping again.
  void send(const Frame& f) {
    outbox.push_back(encode_frame(f));
    wake.cancel();
  }

  // next_ping starts at now, so the first pass sends a ping at once. Example with a 120 s
  // interval: a ping goes out at t=0, and if nothing has been read by t=120 the connection ends. A
  // zero ping_sent means no ping has been sent yet.
  awaitable<void> writer() {
    auto next_ping = Clock::now();
    Clock::time_point ping_sent{};
    while (!closing) {
      const auto now = Clock::now();
      if (now >= next_ping) {
        // a whole ping interval without a word from the server: the connection is dead
        if (ping_sent != Clock::time_point{} && last_inbound < ping_sent) {
          end("ping 无响应");
          break;
        }
        outbox.push_back(encode_frame(ping_frame(service)));
        ping_sent = now;
        next_ping = now + std::chrono::seconds(std::max(1, config.ping_interval_s));
      }
      // Frames are written one at a time from this single coroutine, because a Beast WebSocket
      // stream allows only one outstanding write.
      while (!outbox.empty() && !closing) {
        beast::error_code ec;
        // The frame is moved out before pop_front, so its buffer stays alive across the co_await.
        std::string frame = std::move(outbox.front());
        outbox.pop_front();
        co_await ws.async_write(net::buffer(frame), net::redirect_error(use_awaitable, ec));
        if (ec) end(fmt::format("写入失败: {}", ec.message()));
      }
      if (closing) break;
      // The writer sleeps until the next ping is due. A cancel from send() or end() ends the wait
      // early, and that error is ignored.
      wake.expires_at(next_ping);
      beast::error_code ec;
      co_await wake.async_wait(net::redirect_error(use_awaitable, ec));
    }
    writer_running = false;
    // Cancelling wakes run() if it is waiting on writer_done.
    writer_done.cancel();
  }

  // Only a pong with a non-empty payload that parses as a full ClientConfig replaces the config.
  // Data frames whose type is not "event" get no acknowledgement. The sum and seq headers go
  // through std::stoi, so a non-numeric value ends the connection.
  void on_frame(const Frame& f) {
    const std::string type = f.header("type");
    if (f.method == kMethodControl) {
      if (type == "pong" && f.payload && !f.payload->empty()) {
        const Json j = Json::parse(*f.payload, nullptr, false);
        if (auto c = parse_client_config(j)) config = *c;
      }
      return;
    }
    if (f.method != kMethodData || type != "event") return;  // cards are not used by the bot
    const auto started = Clock::now();
    // The defaults describe an unfragmented payload. Reassembler::add returns such a part at once.
    int sum = 1, seq = 0;
    try {
      if (!f.header("sum").empty()) sum = std::stoi(f.header("sum"));
      if (!f.header("seq").empty()) seq = std::stoi(f.header("seq"));
    } catch (const std::exception&) {
      end("分片头无效");
      return;
    }
    auto payload = fragments.add(f.header("message_id"), sum, seq, f.payload.value_or(""), started);
    // An incomplete or rejected fragment is not acknowledged. Only the frame that completes the
    // payload gets the ack, with the reassembly time as handling_ms.
    if (!payload) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    // The ack is queued before on_event runs. The writer can only send it after this call returns
    // and the reader suspends, because everything shares one thread.
    send(ack_frame(f, ms));
    if (events.on_event) {
      try {
        // An exception from the handler is logged and swallowed, so the connection stays up.
        events.on_event(std::move(*payload));
      } catch (const std::exception& e) {
        logger()->warn("{} 事件处理异常: {}", options.log_tag, e.what());
      }
    }
  }

  awaitable<void> run() {
    // The deadline is set to the maximum, so the wait on writer_done ends only by cancellation.
    writer_done.expires_at(Clock::time_point::max());
    net::co_spawn(ws.get_executor(), writer(), net::detached);
    beast::flat_buffer buffer;
    while (!closing) {
      beast::error_code ec;
      co_await ws.async_read(buffer, net::redirect_error(use_awaitable, ec));
      if (ec) {
        end(fmt::format("连接断开: {}", ec.message()));
        break;
      }
      last_inbound = Clock::now();
      if (!ws.got_binary()) {  // text messages are not part of the protocol
        buffer.consume(buffer.size());
        continue;
      }
      // The bytes are copied into one contiguous string for decode_frame. The buffer is emptied
      // before the next read.
      const std::string bytes = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      auto frame = decode_frame(bytes);
      if (!frame) {
        end("帧格式错误");
        break;
      }
      on_frame(*frame);
    }
    // The writer_running check handles a writer that already finished: its cancel came before any
    // wait and would otherwise never be seen.
    while (writer_running) {
      beast::error_code ec;
      co_await writer_done.async_wait(net::redirect_error(use_awaitable, ec));
    }
  }
};

// On a failed upgrade, reads the platform's Handshake-Status and Handshake-Autherrcode response
// headers. Only status 403, or status 514 with that specific auth code, counts as a refusal.
template <class Ws>
awaitable<SessionOutcome> talk(Ws& ws, const Url& u, const LinkOptions& o, const LinkEvents& e, ClientConfig& config) {
  SessionOutcome out;
  websocket::response_type upgrade;
  beast::error_code ec;
  co_await ws.async_handshake(upgrade, u.host + ":" + u.port, u.target, net::redirect_error(use_awaitable, ec));
  if (ec) {
    const std::string status = std::string(upgrade["Handshake-Status"]);
    const std::string auth = std::string(upgrade["Handshake-Autherrcode"]);
    out.refused = status == "403" || (status == "514" && auth == "1000040350");
    out.reason = fmt::format("WebSocket 握手失败: {} (status={} Handshake-Status={} msg={})", ec.message(),
                             upgrade.result_int(), status, std::string(upgrade["Handshake-Msg"]));
    co_return out;
  }
  out.established = true;
  // Once the upgrade succeeds, the TCP deadline is cleared. Idle detection is off and keep-alive
  // pings are disabled, so liveness rests only on the writer's ping check.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
  // A larger message fails the read, which ends the session and leads to a reconnect.
  ws.read_message_max(o.max_frame_bytes);
  ws.binary(true);
  Session<Ws> session(ws, o, e, config);
  try {
    // A missing or non-numeric service_id makes std::stol throw, and the session falls back to
    // service 0.
    session.service = static_cast<int32_t>(std::stol(query_value(u.target, "service_id")));
  } catch (const std::exception&) {
    session.service = 0;
  }
  logger()->info("{} 长连接已建立 (device_id={})", o.log_tag, query_value(u.target, "device_id"));
  // on_state(true) and on_state(false) bracket every established session.
  if (e.on_state) e.on_state(true);
  co_await session.run();
  if (e.on_state) e.on_state(false);
  out.reason = session.reason;
  co_return out;
}

// Exceptions from resolving, connecting, setting SNI or the TLS handshake become a reason, with
// established and refused both false, so keep_connected retries.
awaitable<SessionOutcome> connect_and_talk(net::ssl::context& tls, const std::string& url, const LinkOptions& o,
                                           const LinkEvents& e, ClientConfig& config) {
  SessionOutcome out;
  auto u = parse_url(url);
  if (!u) {
    out.reason = "长连接地址无效";
    co_return out;
  }
  auto ex = co_await net::this_coro::executor;
  try {
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(u->host, u->port, use_awaitable);
    if (!u->tls) {
      // The stream lives on this coroutine's frame for the whole of talk(), which keeps the
      // Session's reference to it valid.
      websocket::stream<beast::tcp_stream> ws(ex);
      beast::get_lowest_layer(ws).expires_after(kHandshakeTimeout);
      co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_awaitable);
      co_return co_await talk(ws, *u, o, e, config);
    }
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ex, tls);
    if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), u->host.c_str()))
      throw std::runtime_error("TLS SNI failed");
    ws.next_layer().set_verify_callback(net::ssl::host_name_verification(u->host));
    beast::get_lowest_layer(ws).expires_after(kHandshakeTimeout);
    co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_awaitable);
    co_await ws.next_layer().async_handshake(net::ssl::stream_base::client, use_awaitable);
    co_return co_await talk(ws, *u, o, e, config);
  } catch (const std::exception& ex_) {
    out.reason = fmt::format("连接失败: {}", ex_.what());
    co_return out;
  }
}

awaitable<void> pause(std::chrono::milliseconds d) {
  net::steady_timer timer(co_await net::this_coro::executor, d);
  beast::error_code ec;
  co_await timer.async_wait(net::redirect_error(use_awaitable, ec));
}

// Returns a value in [0, seconds*1000) ms, for example v % 30000 for 30. A zero or negative
// argument gives 0.
std::chrono::milliseconds random_below(int seconds) {
  if (seconds <= 0) return std::chrono::milliseconds(0);
  const std::string bytes = encoding::random_bytes(4);
  uint32_t v = 0;
  std::memcpy(&v, bytes.data(), 4);
  return std::chrono::milliseconds(v % (static_cast<uint32_t>(seconds) * 1000u));
}

// config starts at the defaults. It is replaced by each discovery config and, through the
// reference, by pong configs. failures counts consecutive rounds without an established session,
// discovery failures included. Example: with reconnect_count 3, the fourth straight failure gives
// up and logs 3. The default of -1 never gives up.
awaitable<void> keep_connected(net::ssl::context& tls, const LinkOptions& o, const LinkEvents& e) {
  ClientConfig config;
  int failures = 0;     // attempts since the last established connection
  int quick_drops = 0;  // connections in a row that died young: back off harder each time
  bool was_connected = false;
  for (;;) {
    Discovery d = co_await discover(tls, o);
    if (d.config) config = *d.config;
    if (d.kind == Discovery::refused) {
      logger()->error("{} 开放平台拒绝连接, 不再重试: {}", o.log_tag, d.error);
      co_return;
    }
    std::string reason = d.error;
    bool connected = false;
    if (d.kind == Discovery::ok) {
      const auto started = Clock::now();
      SessionOutcome s = co_await connect_and_talk(tls, d.url, o, e, config);
      if (s.refused) {
        logger()->error("{} 开放平台拒绝长连接, 不再重试: {}", o.log_tag, s.reason);
        co_return;
      }
      reason = s.reason;
      connected = s.established;
      // The lifetime is measured from before the connect. A session under 30 s increments
      // quick_drops, and a longer one resets it to 0.
      if (connected) quick_drops = Clock::now() - started < kHealthySession ? quick_drops + 1 : 0;
    }
    if (connected) {
      failures = 0;
      was_connected = true;
    } else {
      ++failures;
    }
    if (config.reconnect_count >= 0 && failures > config.reconnect_count) {
      logger()->error("{} 重连 {} 次仍失败, 放弃: {}", o.log_tag, failures - 1, reason);
      co_return;
    }
    // the first attempt after a drop waits a random part of the nonce, later ones the interval;
    // never less than the floor, doubled for each young death in a row
    auto wait = failures <= 1 && was_connected ? random_below(config.reconnect_nonce_s)
                                               : std::chrono::milliseconds(config.reconnect_interval_s * 1000LL);
    // Example with min_retry 1000 ms: quick_drops 0 or 1 gives 1000, 3 gives 4000, and 9 or more
    // gives 256000. The 300000 ms cap bites only with a larger min_retry.
    const auto floor =
        std::min<std::chrono::milliseconds>(o.min_retry * (1LL << std::clamp(quick_drops - 1, 0, 8)), kMaxBackoff);
    // Example: with the default 120 s interval, the wait is 120000 ms, above any floor reached
    // with min_retry 1000.
    wait = std::max(wait, floor);
    logger()->warn("{} 长连接中断 ({}), {} ms 后重连", o.log_tag, reason, wait.count());
    co_await pause(wait);
  }
}

}  // namespace

// All four keys must be integers. Each is clamped to [-1, 86400], so 100000 becomes 86400 and -5
// becomes -1. A reconnect count of -1 survives and means no limit.
std::optional<ClientConfig> parse_client_config(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  for (const char* key : {"ReconnectCount", "ReconnectInterval", "ReconnectNonce", "PingInterval"})
    if (!j.contains(key) || !j[key].is_number_integer()) return std::nullopt;
  ClientConfig c;
  // Clamping in int64 before the cast keeps large JSON values from overflowing int.
  auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -1, 86400)); };
  c.reconnect_count = clamp(j["ReconnectCount"].get<int64_t>());
  c.reconnect_interval_s = clamp(j["ReconnectInterval"].get<int64_t>());
  c.reconnect_nonce_s = clamp(j["ReconnectNonce"].get<int64_t>());
  c.ping_interval_s = clamp(j["PingInterval"].get<int64_t>());
  if (c.ping_interval_s <= 0 || c.reconnect_interval_s < 0 || c.reconnect_nonce_s < 0) return std::nullopt;
  return c;
}

// Every call first purges stale sets, single-fragment calls too. Invalid input, a 33rd new
// message, or a sum that differs from the set's first one returns nullopt and drops the fragment.
// A repeated seq overwrites its slot. Example with sum 3: seq 2, then 0, return nullopt, and seq 1
// returns parts 0+1+2 and erases the entry.
std::optional<std::string> Reassembler::add(const std::string& message_id, int sum, int seq, std::string part,
                                            Clock::time_point now) {
  for (auto it = partial_.begin(); it != partial_.end();)
    it = now - it->second.touched > kFragmentKeep ? partial_.erase(it) : std::next(it);
  if (sum <= 1) return part;
  if (sum > kMaxFragments || seq < 0 || seq >= sum || message_id.empty()) return std::nullopt;
  auto it = partial_.find(message_id);
  if (it == partial_.end()) {
    if (partial_.size() >= kMaxPartials) return std::nullopt;
    it = partial_.emplace(message_id, Partial{std::vector<std::optional<std::string>>(static_cast<size_t>(sum)), now})
             .first;
  }
  Partial& p = it->second;
  if (p.parts.size() != static_cast<size_t>(sum)) return std::nullopt;
  p.parts[static_cast<size_t>(seq)] = std::move(part);
  // Refreshing touched makes the 5 s expiry count from the latest fragment.
  p.touched = now;
  std::string whole;
  for (const auto& piece : p.parts) {
    if (!piece) return std::nullopt;
    whole += *piece;
  }
  partial_.erase(it);
  return whole;
}

// The context trusts the system roots and verifies the peer. Declaring on_stop last destroys it
// first. If stop was already requested, the callback runs at construction, and ioc.run() returns
// at once.
void run_long_connection(std::stop_token stop, const LinkOptions& options, const LinkEvents& events) {
  // the TLS context outlives the loop, whose destruction frees the suspended connections
  net::ssl::context tls(net::ssl::context::tls_client);
  trust_system_roots(tls);
  tls.set_verify_mode(net::ssl::verify_peer);
  net::io_context ioc(1);
  // Only an exception escaping keep_connected reaches this handler, which logs it. A normal return
  // leaves no work, so ioc.run() returns.
  net::co_spawn(ioc, keep_connected(tls, options, events), [&](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logger()->error("{} 长连接线程异常: {}", options.log_tag, e.what());
    }
  });
  std::stop_callback on_stop(stop, [&ioc] { ioc.stop(); });
  ioc.run();
}

}  // namespace kovra::integrations::feishu
