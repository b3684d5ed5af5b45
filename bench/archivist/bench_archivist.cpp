// What the archivist costs: on_turn_end in the calling thread (it delays the end of the chat
// stream: the quick checks, the idempotency probe, the project listing and the related files,
// with 200 projects on disk), and the latency from the judge call to the written files against
// a gateway that answers at once (the cloud stand-in), split into the call and the write.
// Usage: bench_archivist <stub base URL> [turns=200]
#include "../figure.h"
#include "archivist/judge.h"
#include "archivist/turn_end.h"
#include "archivist/writer.h"
#include "core/files.h"
#include "core/paths.h"
#include "http/client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

using kovra::Json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace ar = kovra::archivist;

namespace {

std::string g_stub;

void script(const Json& answers) {
  kovra::http::ClientRequest req;
  req.method = "POST";
  req.url = g_stub + "/__stub/llm/script";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = Json{{"task", "archivist_judge"}, {"answers", answers}}.dump();
  auto r = kovra::http::fetch(req);
  if (!r.ok() || r.status != 200) {
    std::fprintf(stderr, "cannot script the stand-in: %s\n", r.error_message.c_str());
    std::exit(1);
  }
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Stats {
  double median, p90, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10], v.back()};
}

void make_projects(const std::string& user, int count) {
  const char* types[] = {"stocks", "sectors", "themes", "reflections"};
  for (int i = 0; i < count; ++i) {
    fs::path dir = kovra::paths::projects_root(user, "live") / types[i % 4] / ("p" + std::to_string(i));
    fs::create_directories(dir);
    (void)kovra::write_text_file(dir / "_project.json", R"({"updated_at": "2026-03-01T10:00:00+08:00"})");
    for (int f = 0; f < 3; ++f)
      (void)kovra::write_text_file(dir / ("笔记" + std::to_string(f) + ".md"), std::string(3000, 'x'));
  }
}

Json turn(int i) {
  return Json::array({Json{{"role", "user"}, {"content", "问题 " + std::to_string(i)}},
                      Json{{"role", "assistant"}, {"content", "回答 " + std::to_string(i)},
                           {"tool_calls", Json::array({Json{{"function", {{"name", "kovra_api"},
                                                                           {"arguments", R"({"endpoint":"/api/trade/quote"})"}}}}})}},
                      Json{{"role", "tool"}, {"content", "{}"}}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_archivist <stub base URL> [turns=200]\n");
    return 2;
  }
  g_stub = argv[1];
  const int turns = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string gateway = g_stub + "/api/llm";

  fs::path home = fs::temp_directory_path() / ("kovra-bench-archivist-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  make_projects("bench", 200);

  // 1. on_turn_end in the calling thread. Each turn has its own session (no throttle) and the
  //    judge answers "nothing to write"; the pool is drained between turns so that its work does
  //    not share the two cores with the measured call.
  ar::TurnHooks hooks(ar::TurnHooks::Options{.queue_limit = 1024});
  for (const bool with_project : {false, true}) {
    std::vector<double> ms;
    Json empty = Json::array();
    for (int i = 0; i < turns; ++i) empty.push_back(Json{{"text", R"({"actions": []})"}});
    script(empty);
    for (int i = 0; i < turns; ++i) {
      const auto t = Clock::now();
      hooks.on_turn_end("bench", "live", "web:" + std::to_string(with_project) + "-" + std::to_string(i),
                        "问题", "回答", gateway, "tok", turn(i), with_project ? "sectors/p1" : "");
      ms.push_back(ms_since(t));
      hooks.wait_idle();
    }
    Stats s = stats(ms);
    std::printf("on_turn_end, calling thread, 200 projects%s: median %.3f ms, p90 %.3f ms, max %.3f ms "
                "(target < 5 ms: median is %.1f%% of it)\n",
                with_project ? ", with a project key (3 related files)" : "", s.median, s.p90, s.max,
                100.0 * s.median / 5.0);
    kovra::bench::figure(std::string("archivist on_turn_end in the calling thread") + (with_project ? ", with a project" : "") +
                             " (median)", s.median, "ms", "< 5 ms");
  }

  // 2. Judge to written file, instant gateway: one action per turn into a fresh file.
  std::vector<double> call_ms, write_ms, total_ms;
  Json answers = Json::array();
  for (int i = 0; i < turns; ++i) {
    Json action{{"action", "create"}, {"type", "sector"}, {"key", "sectors/bench"},
                {"file", "n" + std::to_string(i) + ".md"}, {"content", std::string(2000, 'y')},
                {"reason", "r"}, {"confidence", 80}};
    answers.push_back(Json{{"text", Json{{"actions", Json::array({action})}}.dump()}});
  }
  script(answers);
  for (int i = 0; i < turns; ++i) {
    ar::JudgeInput in;
    in.gateway_url = gateway;
    in.user_token = "tok";
    in.session_id = "web:j";
    in.user_message = "问题";
    in.assistant_message = "回答";
    in.projects = ar::list_existing_projects("bench", "live");
    const auto t0 = Clock::now();
    auto verdict = ar::call_judge(in);
    const double call = ms_since(t0);
    if (!verdict) {
      std::fprintf(stderr, "judge failed: %s\n", verdict.error().message.c_str());
      return 1;
    }
    const auto t1 = Clock::now();
    Json results = ar::apply_actions("bench", "live", "web:j", (*verdict)["actions"], i);
    write_ms.push_back(ms_since(t1));
    call_ms.push_back(call);
    total_ms.push_back(ms_since(t0));
    if (results.empty() || !results[0].value("ok", false)) {
      std::fprintf(stderr, "write failed: %s\n", results.dump().c_str());
      return 1;
    }
  }
  Stats c = stats(call_ms), w = stats(write_ms), t = stats(total_ms);
  std::printf("judge to write, instant gateway: median %.3f ms (call %.3f ms + write and record %.3f ms), "
              "p90 %.3f ms, max %.3f ms\n", t.median, c.median, w.median, t.p90, t.max);
  kovra::bench::figure("archivist judge to written file, instant gateway (median)", t.median, "ms");

  fs::remove_all(home);
  return 0;
}
