// What the agent runtime adds on top of the network: per streamed chunk (our SSE parsing,
// delta decoding, accumulation and the loop's item building) and per tool round trip (tool
// dispatch, checkpoint saves, history serialisation). Talks to a running cloud stand-in.
// Usage: bench_agent <stub base URL> [chunks=5000] [runs=5] [tool_rounds=20]
#include "figure.h"
#include "agent/runtime/agent.h"
#include "http/client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace rt = kovra::agent::runtime;
using kovra::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Base URL of the stub server, set once from argv[1] in main before any helper runs; every request
// URL in this file is built on it.
std::string g_stub;

// Posts the answers to the stub's script endpoint as {"answers": [...]}; any transport failure or
// non-200 status ends the process with exit code 1, so no measurement ever runs against an
// unscripted stub.
void script(const Json& answers) {
  kovra::http::ClientRequest req;
  req.method = "POST";
  req.url = g_stub + "/__stub/llm/script";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = Json{{"answers", answers}}.dump();
  auto r = kovra::http::fetch(req);
  if (!r.ok() || r.status != 200) {
    std::fprintf(stderr, "cannot script the stand-in: %s\n", r.error_message.c_str());
    std::exit(1);
  }
}

// One scripted answer asking the stub to repeat the text "abcd" chunks times; every streaming
// measurement uses this same shape, so they all read comparable streams.
Json stream_answer(int chunks) { return {{"repeat", {{"count", chunks}, {"text", "abcd"}}}}; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Takes v by value, so sorting leaves the caller's samples untouched; it needs at least one
// sample, and with an even count it returns the upper middle, e.g. 4 samples give index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The same request the chat model sends, read with no parsing at all.
double raw_read(int chunks) {
  script(Json::array({stream_answer(chunks)}));
  kovra::http::ClientRequest req;
  req.method = "POST";
  req.url = g_stub + "/api/llm/chat/completions";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"model":"auto","stream":true,"messages":[{"role":"user","content":"x"}]})";
  size_t bytes = 0;
  // The clock starts after scripting, so only the request and the reading of the stream are timed.
  auto t = Clock::now();
  kovra::http::fetch_stream(req, [&](std::string_view d) {
    bytes += d.size();
    return true;
  });
  double s = seconds_since(t);
  // A read that delivered no bytes ends the process, because its time would say nothing about a
  // stream.
  if (bytes == 0) std::exit(1);
  return s;
}

rt::ChatModelConfig model_config() {
  rt::ChatModelConfig c;
  c.base_url = g_stub + "/api/llm";
  c.api_key = "bench";
  return c;
}

double client_only(int chunks) {
  script(Json::array({stream_answer(chunks)}));
  rt::ChatModel model(model_config());
  size_t n = 0;
  auto t = Clock::now();
  // The delta callback only counts and returns true for every delta, so the time is the client's
  // own decoding work and nothing added by the benchmark.
  model.stream(Json::array({{{"role", "user"}, {"content", "x"}}}), Json::array(), [&](const rt::ChatDelta&) {
    ++n;
    return true;
  });
  return seconds_since(t);
}

// Same stream as client_only, but through the Agent with the shared checkpoint store;
// "bench-chunks-" plus the run number gives each run its own thread id in that store.
double agent_loop(int chunks, rt::CheckpointStore& store, int run) {
  script(Json::array({stream_answer(chunks)}));
  rt::AgentOptions o;
  o.model = std::make_shared<rt::ChatModel>(model_config());
  o.checkpointer = &store;
  rt::Agent agent(o);
  size_t items = 0;
  auto t = Clock::now();
  agent.stream("bench-chunks-" + std::to_string(run), Json::array({{{"role", "user"}, {"content", "x"}}}),
               [&](const rt::StreamItem&) { ++items; });
  return seconds_since(t);
}

// The runtime's own work per chunk without the network: the captured stream bytes through the
// SSE parser, delta decoding, accumulation and the item the loop builds for each delta.
double in_memory(int chunks, int repeat) {
  script(Json::array({stream_answer(chunks)}));
  kovra::http::ClientRequest req;
  req.method = "POST";
  req.url = g_stub + "/api/llm/chat/completions";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"model":"auto","stream":true,"messages":[{"role":"user","content":"x"}]})";
  std::string bytes;
  kovra::http::fetch_stream(req, [&](std::string_view d) {
    bytes.append(d);
    return true;
  });
  // Only the loop below is timed; the fetch above just captures the stream bytes once.
  auto t = Clock::now();
  size_t items = 0;
  for (int r = 0; r < repeat; ++r) {
    // A fresh parser and accumulator for each repeat, so every pass starts from empty state.
    rt::SseParser parser;
    rt::StreamAccumulator acc;
    // feed in 1400-byte pieces, like TCP segments
    for (size_t i = 0; i < bytes.size(); i += 1400) {
      // substr clamps the final piece, so a 3000-byte capture is fed as 1400, 1400 and 200 bytes.
      parser.feed(std::string_view(bytes).substr(i, 1400), [&](std::string_view data) {
        // The [DONE] marker is not JSON and returns false; other data that fails to parse returns
        // true and is skipped.
        if (data == "[DONE]") return false;
        auto chunk = kovra::parse_json(data);
        if (!chunk) return true;
        if (auto d = rt::parse_delta(*chunk)) {
          acc.add(*d);
          Json item = {{"type", "ai_chunk"}, {"content", d->content}};
          // Adding the item's size makes the built item part of the counted result.
          items += item.size();
        }
        return true;
      });
    }
  }
  // Divides by repeat to report the time of one pass.
  return seconds_since(t) / repeat;
}

// `rounds` model steps that each call a no-op tool, then a final answer.
Json tool_script(int rounds) {
  // rounds tool-call answers followed by one text answer, so rounds + 1 answers in all, e.g. 21
  // for rounds = 20.
  Json answers = Json::array();
  for (int i = 0; i < rounds; ++i)
    answers.push_back({{"tool_calls", {{{"id", "c" + std::to_string(i)}, {"name", "noop"}, {"arguments", R"({"k": 1})"}}}}});
  answers.push_back({{"text", "done"}});
  return answers;
}

double raw_tool_turn(int rounds) {
  // the same answers read raw, one request each
  script(tool_script(rounds));
  kovra::http::ClientRequest req;
  req.method = "POST";
  req.url = g_stub + "/api/llm/chat/completions";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"model":"auto","stream":true,"messages":[{"role":"user","content":"x"}]})";
  auto t = Clock::now();
  // i runs from 0 to rounds inclusive, giving rounds + 1 reads, one per scripted answer; each
  // response body is discarded.
  for (int i = 0; i <= rounds; ++i) kovra::http::fetch_stream(req, [](std::string_view) { return true; });
  return seconds_since(t);
}

double agent_tool_turn(int rounds, rt::CheckpointStore* store, int run) {
  script(tool_script(rounds));
  rt::AgentOptions o;
  o.model = std::make_shared<rt::ChatModel>(model_config());
  // store may be nullptr; main passes nullptr for the run without checkpoints.
  o.checkpointer = store;
  o.tools = {{"noop", "does nothing", rt::object_schema(Json::object(), {}),
              [](const Json&) { return rt::ToolResult{R"({"ok": true})"}; }}};
  // The turn needs rounds + 1 model steps; the limit leaves 4 to spare so it never ends the turn
  // early.
  o.max_model_steps = rounds + 5;
  rt::Agent agent(o);
  auto t = Clock::now();
  agent.stream("bench-tools-" + std::to_string(run), Json::array({{{"role", "user"}, {"content", "x"}}}),
               [](const rt::StreamItem&) {});
  return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_agent <stub url> [chunks] [runs] [tool_rounds]\n");
    return 2;
  }
  g_stub = argv[1];
  // atoi yields 0 for text that is not a number.
  int chunks = argc > 2 ? std::atoi(argv[2]) : 5000;
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 20;
  // Up to 100 probes with 100 ms pauses, about 10 s in all; the benchmark continues afterwards
  // even if the stub never answered.
  for (int i = 0; i < 100; ++i) {  // wait for the stand-in
    kovra::http::ClientRequest probe;
    probe.url = g_stub + "/__stub/requests";
    if (kovra::http::fetch(probe).status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The process id in the directory name keeps concurrent runs from sharing one checkpoint file.
  auto dir = std::filesystem::temp_directory_path() / ("bench_agent_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    rt::CheckpointStore store(dir / "checkpoints.sqlite");
    // The warm-up result is discarded and never enters the samples.
    raw_read(chunks);  // warm-up
    std::vector<double> raw, client, loop, raw_t, agent_t, agent_nostore, mem;
    // All seven measurements run in each iteration, so slow drift on the machine touches each of
    // them alike.
    for (int r = 0; r < runs; ++r) {
      raw.push_back(raw_read(chunks));
      client.push_back(client_only(chunks));
      loop.push_back(agent_loop(chunks, store, r));
      raw_t.push_back(raw_tool_turn(rounds));
      agent_t.push_back(agent_tool_turn(rounds, &store, r));
      agent_nostore.push_back(agent_tool_turn(rounds, nullptr, r));
      mem.push_back(in_memory(chunks, 3));
    }
    double mr = median(raw), mc = median(client), ml = median(loop), mrt = median(raw_t), mat = median(agent_t);
    std::printf("streamed chunks: %d per answer, median of %d runs\n", chunks, runs);
    // E.g. a 50 ms read of 5000 chunks prints 50.00 ms and 10.00 us per chunk.
    std::printf("  raw read of the stream        %8.2f ms  (%6.2f us/chunk)\n", mr * 1e3, mr * 1e6 / chunks);
    std::printf("  chat-model client             %8.2f ms  (%6.2f us/chunk)\n", mc * 1e3, mc * 1e6 / chunks);
    std::printf("  agent loop (client + items)   %8.2f ms  (%6.2f us/chunk)\n", ml * 1e3, ml * 1e6 / chunks);
    double mm = median(mem);
    std::printf("  runtime work alone (in memory, no network): %.2f us/chunk (target < 20 us)\n", mm * 1e6 / chunks);
    kovra::bench::figure("agent runtime work per streamed chunk", mm * 1e6 / chunks, "us", "< 20 us");
    std::printf("  wall-clock difference to the raw read (noisy on a shared machine): client %.2f us, client+loop %.2f us ; loop/raw = %.2f\n",
                (mc - mr) * 1e6 / chunks, (ml - mr) * 1e6 / chunks, ml / mr);
    double mn = median(agent_nostore);
    std::printf("tool round trips: %d per turn, median of %d runs\n", rounds, runs);
    std::printf("  raw reads of the %d answers   %8.2f ms\n", rounds + 1, mrt * 1e3);
    std::printf("  agent turn                    %8.2f ms\n", mat * 1e3);
    std::printf("  agent turn without checkpoints %8.2f ms\n", mn * 1e3);
    // E.g. a 30 ms agent turn against 20 ms of raw reads over 20 rounds gives 500 us per tool
    // round trip.
    std::printf("  overhead per tool round trip: %.1f us (%.1f us without the checkpoint store); agent/raw = %.2f\n",
                (mat - mrt) * 1e6 / rounds, (mn - mrt) * 1e6 / rounds, mat / mrt);
    kovra::bench::figure("agent overhead per tool round trip", (mat - mrt) * 1e6 / rounds, "us");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
