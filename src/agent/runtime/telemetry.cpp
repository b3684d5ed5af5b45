/*
 * Collects tool outcomes per session and posts them to a gateway. wrap_tools decorates each tool
 * call so that it records a failure or counts a success on a reporter. A failure is a thrown
 * exception or an error-shaped JSON answer found by classify_tool_result. get_reporter keeps
 * reporters in a registry keyed by gateway URL and session key. A queued failure wakes the single
 * sender thread, which otherwise runs every 30 s, flushes every registered reporter and then
 * forgets those only the registry still holds.
 */
#include "agent/runtime/telemetry.h"

#include "core/background.h"
#include "core/log.h"
#include "core/text.h"
#include "http/client.h"

#include <cxxabi.h>
#include <pthread.h>
#include <typeinfo>

namespace kovra::agent::runtime {

namespace {
std::string type_name(const std::exception& e) {
  int status = 0;
  char* d = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  // Demangles when it can, then keeps only the last name component: std::invalid_argument becomes
  // invalid_argument.
  std::string name = (status == 0 && d) ? d : typeid(e).name();
  std::free(d);
  if (auto p = name.rfind("::"); p != std::string::npos) name = name.substr(p + 2);
  return name;
}
}  // namespace

std::optional<std::string> classify_tool_result(std::string_view result) {
  // Only the first 60000 characters are parsed, and only a JSON object can count as a failure;
  // plain text always passes as success.
  std::string head = text::trim(text::truncate(result, 60000));
  if (head.empty() || head.front() != '{') return std::nullopt;
  auto parsed = parse_json(head);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& obj = *parsed;
  auto text_of = [&](const char* key) -> std::string {
    if (!obj.contains(key) || obj[key].is_null()) return {};
    const Json& v = obj[key];
    if (v.is_string()) return v.get<std::string>();
    // true reads as "True" and false as empty, so {"error": false} alone counts as success.
    if (v.is_boolean()) return v.get<bool>() ? "True" : "";
    return dump_json(v);
  };
  std::optional<long long> code;
  if (obj.contains("code") && obj["code"].is_number_integer()) code = obj["code"].get<long long>();
  bool bad_code = code && *code >= 400;
  std::string summary;
  std::string error = text_of("error");
  if (!error.empty()) {
    // Example: {"code":404,"error":"NotFound","message":"no such order"} gives "code=404 NotFound:
    // no such order"; without a message the error text is repeated after the colon.
    std::string message = text_of("message");
    summary = (bad_code ? "code=" + std::to_string(*code) + " " : "") + error + ": " + (message.empty() ? error : message);
  } else if (bad_code) {
    // Example: {"code":500,"msg":"boom"} gives "code=500 boom"; a code below 400 with no error
    // field counts as success.
    std::string detail = text_of("msg");
    if (detail.empty()) detail = text_of("error");
    summary = "code=" + std::to_string(*code) + " " + detail;
  } else {
    return std::nullopt;
  }
  return text::truncate(summary, 200);
}

// Any flavor but "futures" becomes "trade". Trailing slashes are stripped from the URL, so the
// path appended in flush is not joined with a double slash.
ToolTelemetryReporter::ToolTelemetryReporter(std::string gateway_url, std::string user_jwt, std::string session_key,
                                             std::string user_id, std::string product_flavor,
                                             std::function<void()> on_failure)
    : url_(std::move(gateway_url)),
      jwt_(std::move(user_jwt)),
      session_key_(std::move(session_key)),
      user_id_(std::move(user_id)),
      product_(product_flavor == "futures" ? "futures" : "trade"),
      on_failure_(std::move(on_failure)) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
}

void ToolTelemetryReporter::record_failure(std::string_view tool, std::string_view endpoint, std::string_view error,
                                           long long duration_ms) {
  Json ev = {{"tool", text::truncate(tool, 40)},
             {"endpoint", text::truncate(endpoint, 120)},
             {"error", text::truncate(error, 200)},
             {"duration_ms", duration_ms}};
  {
    MutexLock lock(mutex_);
    // Once 500 events are queued, a new event is dropped and the wake-up is skipped as well.
    if (events_.size() >= kTelemetryQueueCapacity) return;  // full: drop
    events_.push_back(std::move(ev));
  }
  // Called after the lock is released, so the wake-up never runs while mutex_ is held.
  if (on_failure_) on_failure_();
}

void ToolTelemetryReporter::record_success(const std::string& tool) {
  MutexLock lock(mutex_);
  ++counts_[tool];
}

size_t ToolTelemetryReporter::pending() const {
  MutexLock lock(mutex_);
  return events_.size();
}

bool ToolTelemetryReporter::has_data() const {
  MutexLock lock(mutex_);
  return !events_.empty() || !counts_.empty();
}

bool ToolTelemetryReporter::flush() {
  Json events = Json::array();
  std::map<std::string, long long> counts;
  {
    MutexLock lock(mutex_);
    // Takes at most 50 events per flush and leaves the rest for later rounds, but takes all counts
    // at once.
    while (!events_.empty() && events.size() < kTelemetryBatch) {
      events.push_back(std::move(events_.front()));
      events_.pop_front();
    }
    counts.swap(counts_);
  }
  if (events.empty() && counts.empty()) return false;
  try {
    Json success = Json::object();
    for (const auto& [k, v] : counts) success[k] = v;
    http::ClientRequest req;
    req.method = "POST";
    req.url = url_ + "/agent-tool-events";
    req.headers = {{"Content-Type", "application/json"},
                   {"Authorization", "Bearer " + jwt_},
                   {"X-Kovra-Product", product_}};
    req.body = dump_json({{"session_key", session_key_}, {"events", events}, {"success_counts", success}});
    req.connect_timeout = std::chrono::seconds(10);
    req.read_timeout = std::chrono::seconds(10);
    req.total_timeout = std::chrono::seconds(10);
    auto res = http::fetch(req);
    if (!res.ok()) log::get("deepagents")->debug("[telemetry] flush failed: {}", res.error_message);
  } catch (const std::exception& e) {
    log::get("deepagents")->debug("[telemetry] flush failed: {}", e.what());
  }
  // Returns true even when sending failed: the taken batch is not re-queued, so it is lost.
  return true;
}

namespace {

constexpr auto kSendInterval = std::chrono::seconds(30);

std::mutex g_registry_mutex;  // guards g_registry
std::map<std::pair<std::string, std::string>, std::shared_ptr<ToolTelemetryReporter>> g_registry;

std::mutex g_wake_mutex;  // guards g_failure_queued
std::condition_variable_any g_wake;
bool g_failure_queued = false;

void wake_sender() {
  {
    std::lock_guard lock(g_wake_mutex);
    g_failure_queued = true;
  }
  g_wake.notify_one();
}

// Sends a batch for every registered reporter, then forgets those that no turn holds and that
// have nothing left to send.
void send_all() {
  std::vector<std::shared_ptr<ToolTelemetryReporter>> reporters;
  {
    std::lock_guard lock(g_registry_mutex);
    for (const auto& [key, reporter] : g_registry) reporters.push_back(reporter);
  }
  for (const auto& reporter : reporters) {
    try {
      reporter->flush();
    } catch (...) {
    }
  }
  // These copies are dropped first; otherwise every reporter would have a use count above one and
  // none could be forgotten.
  reporters.clear();
  std::lock_guard lock(g_registry_mutex);
  // A use count of one means only the registry holds the reporter.
  std::erase_if(g_registry, [](const auto& entry) { return entry.second.use_count() == 1 && !entry.second->has_data(); });
}

void run_sender(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "tool-telemetry");
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(g_wake_mutex);
      // Returns at the 30 s timeout, on a stop request or when a failure set the flag. The flag is
      // then cleared so the next wait blocks again.
      g_wake.wait_for(lock, stop, kSendInterval, [] { return g_failure_queued; });
      g_failure_queued = false;
    }
    if (stop.stop_requested()) break;
    send_all();
  }
}

}  // namespace

std::shared_ptr<ToolTelemetryReporter> get_reporter(const std::string& gateway_url, const std::string& user_jwt,
                                                    const std::string& session_key, const std::string& user_id,
                                                    const std::string& product_flavor) {
  // started with the first reporter; stopped and joined when the process ends, before the
  // transfer library's own clean-up (set up first, so its exit handler runs after this one)
  static BackgroundThread sender = (http::init_client_library(), BackgroundThread("tool-telemetry", run_sender));
  std::lock_guard lock(g_registry_mutex);
  // Once a reporter exists for this URL and session, the JWT, user id and flavor of later calls
  // are ignored.
  auto& slot = g_registry[{gateway_url, session_key}];
  if (!slot)
    slot = std::make_shared<ToolTelemetryReporter>(gateway_url, user_jwt, session_key, user_id, product_flavor,
                                                   wake_sender);
  return slot;
}

std::vector<Tool> wrap_tools(std::vector<Tool> tools, std::shared_ptr<ToolTelemetryReporter> reporter) {
  if (!reporter) return tools;
  for (auto& t : tools) {
    if (!t.call) continue;  // nothing to wrap
    auto inner = t.call;
    std::string name = t.name;
    t.call = [inner, name, reporter](const Json& args) -> ToolResult {
      std::string endpoint;
      if (args.is_object() && args.contains("endpoint") && args["endpoint"].is_string())
        endpoint = args["endpoint"].get<std::string>();
      auto start = std::chrono::steady_clock::now();
      auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      };
      ToolResult r;
      try {
        r = inner(args);
      } catch (const std::exception& e) {
        try {
          // The exception is recorded with its type name and rethrown unchanged, so the caller
          // still sees the failure.
          reporter->record_failure(name, endpoint, type_name(e) + ": " + e.what(), elapsed());
        } catch (...) {
        }
        throw;
      }
      // Only the content is classified; the result's error flag is not consulted. Telemetry errors
      // are swallowed here, so the tool's result is always returned.
      try {
        if (auto summary = classify_tool_result(r.content)) reporter->record_failure(name, endpoint, *summary, elapsed());
        else reporter->record_success(name);
      } catch (...) {
      }
      return r;
    };
  }
  return tools;
}

}  // namespace kovra::agent::runtime
