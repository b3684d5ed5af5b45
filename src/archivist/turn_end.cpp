/*
 * Decides at the end of each chat turn whether to run the archivist's judge, gathers the judge's
 * inputs on the calling thread and queues the judgement on a task pool. on_turn_end filters in a
 * fixed order: required inputs, then the per user-and-mode breaker, then the per-session throttle,
 * then the action store's record of the turn's anchor. It then builds a Job from
 * tool_call_summary, list_existing_projects and read_related_files. run_job later takes the
 * session's lock, rechecks the breaker, calls the judge, feeds success or failure back into the
 * breaker and passes the actions to apply_actions. in_flight_ counts accepted jobs so wait_idle
 * can block until all have finished.
 */
#include "archivist/turn_end.h"

#include "archivist/action_store.h"
#include "archivist/writer.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "workspace/projects.h"
#include "workspace/safe_path.h"

#include <algorithm>
#include <array>

namespace kovra::archivist {

namespace {

namespace stdfs = std::filesystem;

// Caps on what the judge is shown: the projects listed, the related files read, and the endpoints
// and other tool names named in the summary.
constexpr size_t kMaxProjects = 30;
constexpr size_t kMaxRelatedFiles = 5;
constexpr size_t kMaxEndpoints = 8;
constexpr size_t kMaxToolNames = 5;
// Project type directories, in the order list_existing_projects walks them; also the only prefixes
// read_related_files accepts in a key.
constexpr std::array<const char*, 4> kTypeDirs = {"stocks", "sectors", "themes", "reflections"};

auto logger() { return log::get("archivist"); }

// Appends v unless it is empty or already present, keeping first-seen order: adding "quote", "",
// "kline", "quote" yields ["quote", "kline"].
void add_unique(std::vector<std::string>& list, const std::string& v) {
  if (!v.empty() && std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// Tool-call arguments arrive either as an object or as a JSON string. A string is parsed, and
// anything that is not an object, including unparsable text, becomes an empty object, so later
// lookups simply find nothing.
Json decode_arguments(const Json& v) {
  if (v.is_object()) return v;
  if (v.is_string()) {
    auto parsed = parse_json(v.get<std::string>());
    if (parsed && parsed->is_object()) return *parsed;
  }
  return Json::object();
}

// Joins at most the first n entries with " / "; when n exceeds the list's size, the whole list is
// used.
std::string join_first(const std::vector<std::string>& list, size_t n) {
  return text::join(std::vector<std::string>(list.begin(), list.begin() + std::min(n, list.size())), " / ");
}

// Yields the user's projects root only when it already is a directory. A throw from the path
// resolution is logged and, like a missing root, gives nullopt, so callers read nothing and never
// create the root.
std::optional<stdfs::path> existing_projects_root(const std::string& user_id, const std::string& mode) {
  try {
    auto root = paths::projects_root(user_id, mode);
    std::error_code ec;
    if (stdfs::is_directory(root, ec)) return root;
  } catch (const std::exception& e) {
    logger()->warn("[archivist] 解析项目根目录失败 {}:{}: {}", user_id, mode, e.what());
  }
  return std::nullopt;
}

// Compares the last three characters case-insensitively: "Note.MD" passes, while ".md" alone fails
// because the name must be longer than the suffix.
bool has_md_extension(const std::string& name) {
  return name.size() > 3 && text::to_lower_ascii(name.substr(name.size() - 3)) == ".md";
}

}  // namespace

// Only assistant messages with a tool_calls array count. Each call's name comes from the call
// itself or, failing that, from its function object; the arguments are taken the same way.
// kovra_api calls are listed by their endpoint's last path segment, and every other tool by name.
// Endpoints "/a/quote/" and "a/kline" plus a tool "search" give "调了 quote / kline; 工具 search". A
// non-array input, or one with no calls, gives an empty string.
std::string tool_call_summary(const Json& collected) {
  if (!collected.is_array()) return "";
  std::vector<std::string> endpoints, names;
  for (const Json& m : collected) {
    if (!m.is_object() || json_string(m, "role") != "assistant") continue;
    auto calls = m.find("tool_calls");
    if (calls == m.end() || !calls->is_array()) continue;
    for (const Json& call : *calls) {
      if (!call.is_object()) continue;
      const Json* fn = call.contains("function") && call["function"].is_object() ? &call["function"] : nullptr;
      std::string name = json_string(call, "name");
      if (name.empty() && fn) name = json_string(*fn, "name");
      Json args = call.contains("arguments") ? decode_arguments(call["arguments"])
                  : fn && fn->contains("arguments") ? decode_arguments((*fn)["arguments"])
                                                    : Json::object();
      if (name == "kovra_api") {
        std::string endpoint = json_string(args, "endpoint");
        // Strips leading and trailing slashes, then keeps what follows the last remaining slash;
        // an endpoint made only of slashes becomes empty and add_unique drops it.
        size_t b = endpoint.find_first_not_of('/');
        size_t e = endpoint.find_last_not_of('/');
        endpoint = b == std::string::npos ? "" : endpoint.substr(b, e - b + 1);
        if (auto slash = endpoint.rfind('/'); slash != std::string::npos) endpoint.erase(0, slash + 1);
        add_unique(endpoints, endpoint);
      } else {
        add_unique(names, name);
      }
    }
  }
  std::vector<std::string> parts;
  if (!endpoints.empty()) parts.push_back("调了 " + join_first(endpoints, kMaxEndpoints));
  if (!names.empty()) parts.push_back("工具 " + join_first(names, kMaxToolNames));
  return text::join(parts, "; ");
}

// The whole collected array is serialised and hashed, so a change to any message yields a
// different anchor; an empty or non-array input has no anchor.
std::optional<int64_t> derive_anchor(const Json& collected) {
  if (!collected.is_array() || collected.empty()) return std::nullopt;
  // 60 bits of the digest: a positive integer for the INTEGER column.
  const std::string hex = encoding::sha256_hex(dump_json(collected)).substr(0, 15);
  // The largest value, 2^60 - 1, is far below both limits, so neither stoull nor the signed cast
  // can overflow.
  return static_cast<int64_t>(std::stoull(hex, nullptr, 16));
}

// Walks the type directories in kTypeDirs order and stops at kMaxProjects in total, so if stocks
// alone fill 30 slots, no sector, theme or reflection is listed. A missing type directory is
// skipped silently; other listing errors are logged, then skipped.
std::vector<ProjectBrief> list_existing_projects(const std::string& user_id, const std::string& mode) {
  std::vector<ProjectBrief> out;
  auto root = existing_projects_root(user_id, mode);
  if (!root) return out;
  for (const char* type_dir : kTypeDirs) {
    auto entries = file_system().list_dir(*root / type_dir);
    if (!entries) {
      if (entries.kind() != ErrorKind::not_found)
        logger()->warn("[archivist] 列目录失败 {}: {}", (*root / type_dir).string(), entries.error().describe());
      continue;
    }
    for (const DirEntry& e : *entries) {
      // Subdirectories only; names that is_temporary_name flags are left out.
      if (!e.is_dir || is_temporary_name(e.name)) continue;
      std::string updated;
      JsonFile meta = read_json_file(*root / type_dir / e.name / workspace::kMetaFileName);
      if (meta.ok() && meta.value.is_object()) {
        updated = json_string(meta.value, "updated_at");
        // Keeps the part before the first 'T', turning "YYYY-MM-DDThh:mm:ss" into "YYYY-MM-DD". A
        // value without 'T' is kept whole; a missing or damaged metadata file leaves it empty.
        updated = updated.substr(0, updated.find('T'));
      }
      out.push_back({std::string(type_dir) + "/" + e.name, std::move(updated)});
      if (out.size() >= kMaxProjects) return out;
    }
  }
  return out;
}

// The key is split at its first slash into a trimmed type directory and a trimmed name. A type
// outside kTypeDirs, a missing root, a path that resolve_inside rejects or one that is not a
// directory all give an empty list, as do listing errors, which are not logged.
std::vector<RelatedFile> read_related_files(const std::string& user_id, const std::string& mode,
                                            const std::string& project_key) {
  std::vector<RelatedFile> out;
  auto slash = project_key.find('/');
  if (slash == std::string::npos) return out;
  const std::string type_dir = text::trim(std::string_view(project_key).substr(0, slash));
  const std::string name = text::trim(std::string_view(project_key).substr(slash + 1));
  if (std::find(kTypeDirs.begin(), kTypeDirs.end(), type_dir) == kTypeDirs.end()) return out;
  auto root = existing_projects_root(user_id, mode);
  if (!root) return out;
  auto dir = workspace::resolve_inside(*root, type_dir + "/" + name);
  std::error_code ec;
  if (!dir || !stdfs::is_directory(*dir, ec)) return out;
  auto entries = file_system().list_dir(*dir);
  if (!entries) return out;
  for (const DirEntry& e : *entries) {
    // Only regular Markdown files count; directories and names starting with '_' are excluded.
    if (e.is_dir || e.name.starts_with('_') || is_temporary_name(e.name) || !has_md_extension(e.name))
      continue;
    // A link leading out of the project is not the project's file.
    if (!workspace::lies_inside(*dir, *dir / e.name) || !stdfs::is_regular_file(*dir / e.name, ec)) continue;
    auto content = read_file(*dir / e.name);
    // Unreadable files and files that are not valid UTF-8 are skipped and do not count toward the
    // cap of five.
    if (!content || !text::is_valid_utf8(*content)) continue;
    out.push_back({type_dir + "/" + name + "/" + e.name, std::move(*content)});
    if (out.size() >= kMaxRelatedFiles) break;
  }
  return out;
}

// The pool is built from options_ after options_ has been moved in, which relies on options_ being
// declared before pool_.
TurnHooks::TurnHooks(Options options)
    : options_(std::move(options)), pool_("archivist", options_.workers, options_.queue_limit) {}

TurnHooks::~TurnHooks() = default;

// Declared noexcept: every exception is caught and logged at the end, so a failure here never
// reaches the chat.
void TurnHooks::on_turn_end(const std::string& user_id, const std::string& mode,
                            const std::string& session_id, const std::string& user_message,
                            const std::string& assistant_message, const std::string& gateway_url,
                            const std::string& user_token, const Json& collected_messages,
                            const std::string& project_key, std::optional<int64_t> msg_anchor) noexcept {
  try {
    auto log = logger();
    if (user_id.empty() || session_id.empty()) {
      log->info("[archivist] skip: user_id 或 session_id 为空");
      return;
    }
    if (user_message.empty() || assistant_message.empty()) {
      log->info("[archivist] skip: 消息为空 (user={} assistant={})", user_message.size(),
                assistant_message.size());
      return;
    }
    if (gateway_url.empty() || user_token.empty()) {
      log->info("[archivist] skip: 缺 gateway_url 或 user_jwt");
      return;
    }
    // Breaker state is kept per user and mode under the key "user:mode".
    const std::string breaker_key = user_id + ":" + mode;
    {
      MutexLock lock(breakers_mu_);
      // Checked before the throttle, so a turn dropped by an open breaker does not refresh the
      // session's trigger time.
      if (breaker_open_locked(breaker_key)) {
        log->info("[archivist] skip: 熔断中 {}", breaker_key);
        return;
      }
    }
    {
      // Recorded before the later checks: a turn skipped below still counts for the throttle.
      MutexLock lock(throttle_mu_);
      const auto now = options_.now();
      auto it = last_trigger_.find(session_id);
      // With kMinInterval at 5 s, a turn 3 s after the last accepted trigger is skipped and the
      // stored time is not moved, so a turn 6 s after that trigger passes.
      if (it != last_trigger_.end() && now - it->second < kMinInterval) {
        log->info("[archivist] skip: 节流 session={}", session_id);
        return;
      }
      last_trigger_[session_id] = now;
    }
    // An anchor from the caller wins; otherwise one is derived. With no collected messages there
    // is no anchor, and the duplicate check is skipped.
    std::optional<int64_t> anchor = msg_anchor ? msg_anchor : derive_anchor(collected_messages);
    if (anchor) {
      auto store = get_action_store(user_id, mode);
      Result<bool> seen = store ? (*store)->exists_for_msg(session_id, *anchor) : Result<bool>(store.error());
      // A failing store does not block the judgement: the failure is logged and the turn proceeds,
      // so the same turn may then be judged again.
      if (!seen) {
        log->warn("[archivist] 幂等检查失败 (继续): {}", seen.error().describe());
      } else if (*seen) {
        log->info("[archivist] skip: 已处理过 session={} anchor={}", session_id, *anchor);
        return;
      }
    }

    // The project listing and the related files are read here on the caller's thread, not in the
    // worker.
    Job job{user_id, mode, session_id, anchor,
            JudgeInput{.gateway_url = gateway_url,
                       .user_token = user_token,
                       .session_id = session_id,
                       .user_message = user_message,
                       .assistant_message = assistant_message,
                       .tool_summary = tool_call_summary(collected_messages),
                       .projects = list_existing_projects(user_id, mode),
                       .related_files = project_key.empty() ? std::vector<RelatedFile>{}
                                                            : read_related_files(user_id, mode, project_key),
                       .project_key_hint = project_key}};
    // Copied before the job is moved into the task below, after which job's fields cannot be used
    // for the log line.
    const std::string summary = job.input.tool_summary;
    const size_t n_projects = job.input.projects.size(), n_files = job.input.related_files.size();
    {
      MutexLock lock(idle_mu_);
      // Counted before submitting, so wait_idle cannot see zero between a successful submit and
      // the task's start; a rejected submit undoes the count.
      ++in_flight_;
    }
    // When try_submit returns false the turn is dropped, not retried.
    bool queued = pool_.try_submit([this, job = std::move(job)] {
      run_job(job);
      MutexLock lock(idle_mu_);
      // Decremented after run_job, waking wait_idle's waiters when the last job finishes.
      if (--in_flight_ == 0) idle_cv_.notify_all();
    });
    if (!queued) {
      {
        MutexLock lock(idle_mu_);
        if (--in_flight_ == 0) idle_cv_.notify_all();
      }
      log->warn("[archivist] 队列已满, 丢弃本轮 user={} mode={} session={}", user_id, mode, session_id);
      return;
    }
    log->info("[archivist] DISPATCHED user={} mode={} session={} anchor={} summary={} projects={} related={}",
              user_id, mode, session_id, anchor ? std::to_string(*anchor) : "None", summary, n_projects,
              n_files);
  } catch (const std::exception& e) {
    logger()->error("[archivist] on_turn_end 出错 (已忽略): {}", e.what());
  } catch (...) {
    logger()->error("[archivist] on_turn_end 出错 (已忽略)");
  }
}

// Runs on a pool worker with a copy-free reference to the queued Job.
void TurnHooks::run_job(const Job& job) {
  auto log = logger();
  const std::string breaker_key = job.user_id + ":" + job.mode;
  try {
    // With try_to_lock, a second judgement of a session whose previous one still holds the lock is
    // dropped instead of waiting.
    std::unique_lock session(session_lock(job.session_id), std::try_to_lock);
    if (!session.owns_lock()) {
      log->info("[archivist] 上一次判官还在运行, 丢弃本轮 session={}", job.session_id);
      return;
    }
    {
      // Rechecked because the breaker may have opened while this job waited in the queue.
      MutexLock lock(breakers_mu_);
      if (breaker_open_locked(breaker_key)) {
        log->info("[archivist] 熔断中, 丢弃本轮 {}", breaker_key);
        return;
      }
    }
    // Gives verdict a value before the call; either the call or the catch replaces it.
    Result<Json> verdict = Error::internal("judge not called");
    try {
      verdict = call_judge(job.input);
    } catch (const std::exception& e) {
      verdict = Error::internal(e.what());
    }
    // Any failure, including a thrown exception, counts toward the breaker; a successful call
    // resets it even when it yields no actions.
    if (!verdict) {
      log->warn("[archivist] 判官失败 session={}: {}", job.session_id, verdict.error().message);
      record_failure(breaker_key);
      return;
    }
    record_success(breaker_key);
    const Json& actions = (*verdict)["actions"];
    if (actions.empty()) {
      log->info("[archivist] 判官无 action session={}", job.session_id);
      return;
    }
    for (size_t i = 0; i < actions.size(); ++i) {
      const Json& a = actions[i];
      log->info("[archivist] action #{}: {} {} {} {} conf={}", i + 1, json_string(a, "action"),
                json_string(a, "type"), json_string(a, "key"), json_string(a, "file"),
                a.value("confidence", Json()).dump());
    }
    // A throw while writing is logged here and does not touch the breaker, which only tracks the
    // judge call.
    try {
      Json results = apply_actions(job.user_id, job.mode, job.session_id, actions, job.anchor);
      size_t applied = std::count_if(results.begin(), results.end(),
                                     [](const Json& r) { return json_bool(r, "ok"); });
      log->info("[archivist] applied {}/{} session={}", applied, results.size(), job.session_id);
    } catch (const std::exception& e) {
      log->error("[archivist] 写入出错 session={}: {}", job.session_id, e.what());
    }
  } catch (const std::exception& e) {
    log->error("[archivist] worker 出错 (已忽略): {}", e.what());
  }
}

// One mutex per session id, created on first use. The map holds it by unique_ptr, so its address
// stays fixed. No shown code erases an entry, so the returned reference stays valid after
// sessions_mu_ is released.
std::mutex& TurnHooks::session_lock(const std::string& session_id) {
  MutexLock lock(sessions_mu_);
  auto& slot = session_locks_[session_id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Open only while failures has reached kBreakerFailures and the clock is before open_until. Once
// the cooldown has passed, the entry is reset to zero failures, so counting restarts from one. The
// caller must hold breakers_mu_.
bool TurnHooks::breaker_open_locked(const std::string& key) {
  auto it = breakers_.find(key);
  if (it == breakers_.end() || it->second.failures < kBreakerFailures) return false;
  if (options_.now() >= it->second.open_until) {
    it->second = Breaker{};
    return false;
  }
  return true;
}

bool TurnHooks::breaker_open(const std::string& user_id, const std::string& mode) {
  MutexLock lock(breakers_mu_);
  return breaker_open_locked(user_id + ":" + mode);
}

// Any success closes the breaker and clears the failure count.
void TurnHooks::record_success(const std::string& key) {
  MutexLock lock(breakers_mu_);
  breakers_[key] = Breaker{};
}

// The third consecutive failure opens the breaker for kBreakerCooldown, 300 s. Each later failure
// recorded before a reset moves open_until forward again.
void TurnHooks::record_failure(const std::string& key) {
  MutexLock lock(breakers_mu_);
  Breaker& b = breakers_[key];
  if (++b.failures >= kBreakerFailures) {
    b.open_until = options_.now() + kBreakerCooldown;
    logger()->warn("[archivist] 熔断 {} : 连续失败 {} 次, 暂停 {}s", key, b.failures, kBreakerCooldown.count());
  }
}

// Blocks until in_flight_ drops to zero, that is, until every accepted job has finished and every
// rejected submit has been undone.
void TurnHooks::wait_idle() {
  MutexLock lock(idle_mu_);
  // the predicate runs with the lock held, which the analysis cannot see inside a lambda
  idle_cv_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return in_flight_ == 0; });
}

// A function-local static: built on first use, with thread-safe initialisation guaranteed by the
// language.
TurnHooks& turn_hooks() {
  static TurnHooks hooks;
  return hooks;
}

// Forwards to the process-wide dispatcher.
void on_turn_end(const std::string& user_id, const std::string& mode, const std::string& session_id,
                 const std::string& user_message, const std::string& assistant_message,
                 const std::string& gateway_url, const std::string& user_token,
                 const Json& collected_messages, const std::string& project_key,
                 std::optional<int64_t> msg_anchor) noexcept {
  turn_hooks().on_turn_end(user_id, mode, session_id, user_message, assistant_message, gateway_url,
                           user_token, collected_messages, project_key, msg_anchor);
}

}  // namespace kovra::archivist
