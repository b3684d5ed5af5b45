// The Feishu bot against the Feishu stand-in and an instant chat endpoint (an in-process server
// that answers the chat stream at once): the time from a delivered event to the bot's final
// reply, i.e. the latency the bot itself adds (target under 20 ms), and the resident memory of
// this process with 10 bots connected.
//   bench_im <feishu-stub binary> [messages, default 200]
#include "figure.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"
#include "http/client.h"
#include "http/router.h"
#include "http/server.h"
#include "integrations/config.h"
#include "integrations/feishu_bot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kovra;
using Json = kovra::Json;

namespace {

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Port 0 lets the operating system pick any free port at bind time.
http::ServerOptions any_port() {
  http::ServerOptions options;
  options.port = 0;
  return options;
}

// Binds a throwaway server to learn a free port; the server is destroyed on return, leaving the
// port free for the stub.
int free_port() {
  http::Router r;
  http::HttpServer probe(r, any_port());
  std::string error;
  probe.bind(&error);
  return probe.port();
}

// Sends GET with no body when body is null, otherwise POST with send_body set; a failed fetch
// gives a null Json, which the readiness loops test with is_null.
Json call(const std::string& url, const Json& body = nullptr) {
  http::ClientRequest req;
  req.method = body.is_null() ? "GET" : "POST";
  req.url = url;
  req.body = body.is_null() ? "" : body.dump();
  req.send_body = !body.is_null();
  req.headers = {{"Content-Type", "application/json"}};
  auto res = http::fetch(req);
  return res.ok() ? Json::parse(res.body, nullptr, false) : Json();
}

// Builds a token-shaped string: an unpadded base64url header with alg none, a payload holding sub
// and mode "live", and a literal "sig"; main writes it as user 1's auth token.
std::string token_for(const std::string& user) {
  return encoding::base64url_encode(R"({"alg":"none"})", false) + "." +
         encoding::base64url_encode(Json{{"sub", user}, {"mode", "live"}}.dump(), false) + ".sig";
}

// The message content is itself JSON text, dumped into a string inside the event.
Json event(const std::string& message_id, const std::string& open_id) {
  return Json{{"schema", "2.0"},
              {"header", {{"event_type", "im.message.receive_v1"}}},
              {"event",
               {{"sender", {{"sender_id", {{"open_id", open_id}}}}},
                {"message",
                 {{"message_id", message_id}, {"chat_type", "p2p"}, {"message_type", "text"},
                  {"content", Json{{"text", "bench"}}.dump()}}}}}};
}

// A distinct sender for each message index.
std::string sender(int i) { return "ou_bench" + std::to_string(i); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_im <feishu-stub> [messages]\n");
    return 2;
  }
  const int messages = argc > 2 ? std::atoi(argv[2]) : 200;
  std::string home_template = (std::filesystem::temp_directory_path() / "bench-im-XXXXXX").string();
  const std::string home = mkdtemp(home_template.data());
  ::setenv("HOME", home.c_str(), 1);

  const int stub_port = free_port();
  // The child execs the stub with the chosen port and app credentials; _exit(127) ends a child
  // whose exec failed without running the parent's cleanup handlers.
  const pid_t stub = fork();
  if (stub == 0) {
    execl(argv[1], argv[1], "--port", std::to_string(stub_port).c_str(), "--app-id", "cli_0123456789abcdef",
          "--app-secret", "s", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string stub_url = "http://127.0.0.1:" + std::to_string(stub_port);
  ::setenv("KOVRA_FEISHU_BASE_URL", stub_url.c_str(), 1);

  // the instant chat endpoint
  http::Router router;
  router.post("/api/agent/chat-stream", [](const http::Request&) {
    // The whole stream comes back in one response, one data event and then [DONE], so the chat
    // endpoint adds almost no time.
    return http::text_response("data: {\"text\":\"ok\"}\n\ndata: [DONE]\n\n", "text/event-stream");
  });
  http::HttpServer chat(router, any_port());
  std::string error;
  if (!chat.bind(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // serve blocks, so it runs on its own thread; that thread is joined after chat.stop at the end.
  std::thread chat_thread([&] { chat.serve(); });

  // Polls the stub's state up to 50 times, 100 ms apart, until it answers.
  for (int i = 0; i < 50 && call(stub_url + "/__stub/state").is_null(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ofstream(paths::auth_token_path()) << token_for("1");
  // Users 1 to 10 all get the same app id and secret that the stub was started with.
  for (int u = 1; u <= 10; ++u) (void)integrations::set_feishu_credentials(std::to_string(u), "cli_0123456789abcdef", "s");
  // a sender of its own for each message: one sender would meet the rate limit after ten
  for (int i = 0; i < messages; ++i) (void)integrations::add_bound_open_id("1", sender(i), "bench");

  // Taken before any bot exists, so the difference to rss_connected is what the ten bots cost.
  const long rss_before = rss_kib();
  {
    // The inner scope destroys the bots before the chat endpoint is stopped.
    integrations::FeishuBots bots("http://127.0.0.1:" + std::to_string(chat.port()));
    for (int u = 1; u <= 10; ++u) bots.start(std::to_string(u));
    // Up to 100 polls until the stub reports all 10 connections.
    for (int i = 0; i < 100 && call(stub_url + "/__stub/state")["connections"] != 10; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // a few pings each
    const long rss_connected = rss_kib();
    const int connected = call(stub_url + "/__stub/state")["connections"].get<int>();

    // one message at a time: the newest connection belongs to some bot; every bot serves user 1's
    // sender only when it is user 1's, so deliver until user 1's bot is the newest
    bots.stop("1");
    bots.start("1");
    for (int i = 0; i < 100 && call(stub_url + "/__stub/state")["connections"] != 10; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<double> ms;
    for (int i = 0; i < messages; ++i) {
      const std::string id = "om_" + std::to_string(i);
      const Json sent = call(stub_url + "/__stub/deliver", Json{{"event", event(id, sender(i))}});
      // The stub's delivery timestamp in microseconds, 0 if it is missing.
      const int64_t t0 = sent.value("ts_us", int64_t{0});
      int64_t t1 = 0;
      // Up to 4000 polls with 2 ms pauses, so at least 8 s of waiting per message.
      for (int spin = 0; spin < 4000 && !t1; ++spin) {
        int seen = 0;
        const Json state = call(stub_url + "/__stub/state");  // kept: the loop reads inside it
        for (const auto& r : state["replies"])
          if (r["message_id"] == id && ++seen == 2) t1 = r["ts_us"].get<int64_t>();
        if (!t1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // A message that never got a second reply is left out, which is why the report prints how
      // many of the messages were measured.
      if (t1) ms.push_back((t1 - t0) / 1000.0);
      // The reset clears the stub's state, so the replies seen for the next message are only its
      // own.
      call(stub_url + "/__stub/reset", Json::object());
    }
    std::sort(ms.begin(), ms.end());
    // Picks index min(n - 1, p * n): with 200 samples, p50 is index 100 and p99 is index 198; an
    // empty set gives 0.
    auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
    std::printf("bots connected: %d\n", connected);
    std::printf("resident memory: %.1f MiB before, %.1f MiB with 10 bots connected (+%.1f MiB, %.2f MiB per bot)\n",
                rss_before / 1024.0, rss_connected / 1024.0, (rss_connected - rss_before) / 1024.0,
                (rss_connected - rss_before) / 10240.0);
    std::printf("message to final reply, %zu of %d messages: median %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms "
                "(target 20 ms: median is %.2fx of it)\n",
                ms.size(), messages, pct(0.5), pct(0.9), pct(0.99), ms.empty() ? 0.0 : ms.back(), pct(0.5) / 20.0);
    kovra::bench::figure("Feishu message to reply, instant chat endpoint (median)", pct(0.5), "ms", "< 20 ms");
    kovra::bench::figure("Feishu message to reply (p99)", pct(0.99), "ms");
    kovra::bench::figure("resident memory with 10 bots connected", rss_connected / 1024.0, "MiB");
  }
  chat.stop();
  chat_thread.join();
  kill(stub, SIGKILL);
  waitpid(stub, nullptr, 0);
  std::filesystem::remove_all(home);
  return 0;
}
