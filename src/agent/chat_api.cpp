/*
 * Serves agent chat over HTTP: a POST runs one turn and streams it as server-sent events, one GET
 * reports the live state of a turn, and another GET serves files from the user's reports
 * directory. chat_stream validates the request on the connection thread, fills a shared Turn,
 * prepares the session record and title, then starts run_turn on its own thread. run_turn pushes
 * frames into the Turn's queue while stream_turn drains them to the client. stream_turn sets the
 * Turn's cancel flag when it stops, and the agent stream receives that flag. Until init_agent
 * stores the gateway URL, chat_stream answers 503.
 */
#include "agent/chat_api.h"

#include "agent/agent_builder.h"
#include "agent/context_blocks.h"
#include "agent/chat_turn.h"
#include "agent/im_capabilities.h"
#include "agent/kovra_tools.h"
#include "agent/prompts.h"
#include "agent/routing_block.h"
#include "agent/session_store.h"
#include "agent/title_gen.h"
#include "core/thread_annotations.h"
#include "cloud/backend.h"
#include "core/files.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/request_context.h"
#include "core/text.h"
#include "http/envelope.h"
#include "http/sse.h"
#include "server/route_groups.h"
#include "server/start_hooks.h"
#include "workspace/projects.h"
#include "workspace/safe_path.h"

#include <atomic>
#include <cstdlib>
#include <list>
#include <random>
#include <set>
#include <thread>

namespace kovra::agent {

namespace rt = runtime;
using Clock = std::chrono::steady_clock;

namespace {

auto logger() { return log::get("deepagents"); }

std::mutex state_mutex;
std::optional<std::string> gateway;  // guarded by state_mutex; set by init_agent
TurnEndHook turn_end_hook;           // guarded by state_mutex

// The agent threads of running turns. Finished threads are joined when the next turn starts;
// the rest are asked to stop and joined when the process tears this down.
class TurnThreads {
 public:
  // Finished entries are erased first, and erasing a jthread joins it, which returns at once or
  // nearly so because its body has already returned. done is stored only after body returns, so an
  // unfinished thread is never joined here. Threads still running stay in the list.
  void start(std::function<void()> body) {
    MutexLock lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) it = threads_.erase(it);  // joins (already finished)
      else ++it;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({done, std::jthread([body = std::move(body), done] {
                          body();
                          done->store(true);
                        })});
  }

 private:
  struct Running {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  Mutex mutex_;
  std::list<Running> threads_ GUARDED_BY(mutex_);
};

// A function-local static, created on first use.
TurnThreads& turn_threads() {
  static TurnThreads t;
  return t;
}

std::string random_hex(size_t n) {
  // Each thread has its own generator seeded from random_device, so no lock is needed. Every digit
  // comes from the low four bits of one draw; n=8 gives the eight digits of a "web:" session key.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex[rng() & 15];
  return out;
}

std::string bearer_token(const http::Request& req) {
  std::string auth = text::trim(req.header("Authorization"));
  // Only the exact, case-sensitive "Bearer " prefix is accepted. Anything else yields an empty
  // token, which callers answer as not logged in.
  if (!auth.starts_with("Bearer ")) return {};
  return text::trim(auth.substr(7));
}

// The user id of a token: `sub`, else `user_id`; "" when neither is there.
std::string token_user(const std::string& token) {
  Json payload = identity::decode_jwt_payload_unverified(token);
  // An empty string in sub falls through to user_id, and an integer claim is turned into decimal
  // text, so {"sub": 42} gives "42".
  for (const char* key : {"sub", "user_id"}) {
    if (!payload.is_object() || !payload.contains(key)) continue;
    const Json& v = payload[key];
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
  }
  return {};
}

std::string turn_mode(const std::string& token) {
  // The request-level mode wins. If reading it throws or yields none, the token's "mode" claim is
  // used when it is "live" or "sim"; anything else becomes "live" with a warning.
  try {
    if (auto m = identity::get_request_mode()) return *m;
  } catch (const std::exception&) {
  }
  Json payload = identity::decode_jwt_payload_unverified(token);
  std::string claim = payload.is_object() ? json_string(payload, "mode") : "";
  if (claim == "live" || claim == "sim") return claim;
  logger()->warn("[deepagents] mode 不可判, 兜底 'live' (归档/项目库按实盘目录处理)");
  return "live";
}

std::string trimmed_field(const Json& body, const char* key) {
  if (!body.contains(key) || !body[key].is_string()) return {};
  return text::trim(body[key].get<std::string>());
}

// Accepts a comma-separated string or an array of strings. Entries are trimmed, empty ones and
// non-strings are dropped, and the rest are rejoined with commas, so " a, ,b " gives "a,b".
std::string provider_list(const Json& body) {
  if (!body.contains("provider_blacklist")) return {};
  std::vector<std::string> items;
  const Json& v = body["provider_blacklist"];
  if (v.is_string()) {
    for (const auto& s : text::split(v.get<std::string>(), ","))
      if (auto t = text::trim(s); !t.empty()) items.push_back(t);
  } else if (v.is_array()) {
    for (const auto& s : v)
      if (s.is_string())
        if (auto t = text::trim(s.get<std::string>()); !t.empty()) items.push_back(t);
  }
  return text::join(items, ",");
}

http::Response not_logged_in() { return http::fail(401, "请先登录"); }

// Everything a turn carries from the request thread to the agent thread and the stream.
struct Turn {
  std::string gateway_url, token, user_id, mode, session_key, live_key;
  std::string message, display_message, composed, preferences_block, thinking_mode, channel, providers;
  std::string project_key, fixed_title;
  Json current_view = Json::object();
  bool is_first_message = false, expect_routing = false;
  bool title_grace = false;  // a new session without a fixed title: wait for the title
  // The value live_turns().start returned, passed to the TurnDriver and back to
  // live_turns().finish.
  uint64_t live_turn = 0;
  TurnQueue queue;
  // Set by stream_turn when the client stream ends, handed to the agent stream, and checked
  // afterwards to mark the saved answer as interrupted.
  std::atomic<bool> cancel{false};
};

void route_answer(Turn& t, const std::string& answer) {
  // Acts only on the first message of a turn that asked for routing and has no project yet.
  if (!(t.expect_routing && t.is_first_message && t.project_key.empty())) return;
  try {
    // A routing block in the answer goes to ensure_project_core. On success the key is stored on
    // the turn, so append_messages files the session under it, and a routing_applied frame is
    // queued. With no block, or on any failure, the session stays unbound.
    auto routing = extract_routing_block(answer);
    if (routing) {
      const Json b = routing->to_json();
      auto out = workspace::ensure_project_core(json_string(b, "type"), json_string(b, "name"),
                                                json_string(b, "code"), json_string(b, "reason"), "ai_routing");
      if (out.ok()) {
        std::string key = json_string(out.data, "key");
        bool created = json_bool(out.data, "created");
        std::string name = out.data.contains("summary") ? json_string(out.data["summary"], "name") : "";
        t.project_key = key;
        t.queue.push(Json{{"routing_applied",
                           {{"project_key", key},
                            {"project_name", name},
                            {"created", created},
                            {"reason", json_string(b, "reason")},
                            {"type", json_string(b, "type")}}}});
        logger()->info("[deepagents] routing applied: key={} created={}", key, created);
        return;
      }
      logger()->warn("[deepagents] routing ensure failed: {}", out.message());
    }
  } catch (const std::exception& e) {
    logger()->warn("[deepagents] routing ensure failed: {}", e.what());
  }
  logger()->info("[deepagents] routing skipped: session stays unbound (free chat)");
}

Json seeded_history(rt::Agent& agent, const Turn& t, const std::string& thread_id) {
  try {
    auto state = agent.get_state(thread_id);
    // A checkpoint holding at least kSeedSuppressingCheckpoint messages already serves as the
    // history, so nothing is seeded.
    if (state && state->messages.is_array() && state->messages.size() >= kSeedSuppressingCheckpoint)
      return Json::array();
  } catch (const std::exception&) {
    // an unreadable memory is the case seeding is for
  }
  Json seeded;
  try {
    // A missing session or a read error gives an empty history, so the agent treats the turn as a
    // new conversation.
    Json session = load_session(t.user_id, t.session_key, t.mode);
    seeded = seed_from_session(session.contains("messages") ? session["messages"] : Json::array());
  } catch (const SessionNotFoundError&) {
    return Json::array();
  } catch (const std::exception& e) {
    logger()->warn("[deepagents] 播种历史读取失败 user={} session={}: {} (AI 本轮按新会话处理)", t.user_id,
                   t.session_key, e.what());
    return Json::array();
  }
  if (!seeded.empty())
    logger()->info("[chat] checkpoint 无历史, 从 jsonl 播种 {} 条 (thread={})", seeded.size(), thread_id);
  return seeded;
}

// The agent thread of one turn.
void run_turn(const std::shared_ptr<Turn>& tp) {
  Turn& t = *tp;
  // The turn acts for the requesting user: paths resolved here (routing, sessions) follow the
  // request's token, not whoever last logged in on this machine.
  RequestScope scope(RequestContext{"Bearer " + t.token});
  auto emit = [&t](const Json& frame) { t.queue.push(frame); };
  TurnDriver driver(emit, t.live_key, t.live_turn, live_turns());
  Json collected = Json::array();
  // Combines user and session. For example, user 42 with session "web:ab12cd34" gives
  // "u42:web:ab12cd34", so two users with the same session key never share a checkpoint.
  const std::string thread_id = "u" + t.user_id + ":" + t.session_key;
  try {
    AgentInputs in;
    in.gateway_url = t.gateway_url;
    in.user_jwt = t.token;
    in.session_key = t.session_key;
    in.workspace_root = paths::user_agent_workspace(t.user_id);
    in.current_view = t.current_view;
    in.thinking_mode = t.thinking_mode;
    in.channel = t.channel;
    in.user_id = t.user_id;
    in.provider_blacklist = t.providers;
    in.user_query = t.display_message;
    in.preferences_block = t.preferences_block;
    in.tools = build_kovra_tools(t.token, t.current_view, t.channel, t.user_id);
    // The lambda copies channel and user, so it holds no reference into the Turn.
    in.system_prompt = [channel = t.channel, user = t.user_id] { return build_skill_prompt(channel, user); };
    auto agent = build_agent(in);

    // The seeded history comes first and the composed payload last. The display message, not the
    // composed one, is what gets saved.
    Json input = seeded_history(*agent, t, thread_id);
    input.push_back({{"role", "user"}, {"content", t.composed}});
    agent->stream(thread_id, input, [&](const rt::StreamItem& item) { driver.on_item(item.message); }, &t.cancel);
    driver.finish_stream();
    collected = driver.collected(t.display_message);
    route_answer(t, driver.answer_text());
  } catch (const std::exception& e) {
    logger()->error("[deepagents] run failed: {}", e.what());
    FailureReport r = classify_failure(e);
    t.queue.push_urgent(error_frame(r));
    Json failed = Json::array();
    failed.push_back({{"role", "user"}, {"content", t.display_message}});
    failed.push_back({{"role", "assistant"}, {"content", r.markdown}, {"truncated", r.truncated}});
    collected = std::move(failed);
  }

  // On cancel, the last assistant message gets kStopMark appended and is flagged interrupted
  // before saving.
  if (t.cancel.load() && !collected.empty()) {
    for (auto it = collected.rbegin(); it != collected.rend(); ++it)
      if (json_string(*it, "role") == "assistant") {
        (*it)["content"] = json_string(*it, "content") + kStopMark;
        (*it)["interrupted"] = true;
        break;
      }
  }
  // The hook receives the first assistant message and the first collected message's content, which
  // falls back to the display message. A save error is only logged, so the hook and the end marker
  // still follow.
  std::string user_msg = t.display_message, assistant_msg;
  for (const auto& m : collected) {
    if (json_string(m, "role") == "assistant") {
      assistant_msg = json_string(m, "content");
      break;
    }
  }
  if (!collected.empty()) {
    user_msg = json_string(collected[0], "content", t.display_message);
    try {
      append_messages(t.user_id, t.session_key, collected, user_msg, t.project_key, t.mode);
    } catch (const std::exception& e) {
      logger()->error("[deepagents] session persist failed (key={}): {}: {}", t.session_key, "RuntimeError", e.what());
    }
  }
  // The live entry is closed before the hook runs.
  live_turns().finish(t.live_key, t.live_turn);

  TurnEndHook hook;
  {
    std::lock_guard lock(state_mutex);
    hook = turn_end_hook;
  }
  if (hook) {
    try {
      hook(t.user_id, t.mode, t.session_key, user_msg, assistant_msg, t.gateway_url, t.token, collected,
           t.project_key);
    } catch (const std::exception& e) {
      logger()->warn("[deepagents] archivist hook failed (suppressed): {}: {}", "RuntimeError", e.what());
    } catch (...) {
      logger()->warn("[deepagents] archivist hook failed (suppressed): {}: {}", "unknown", "");
    }
  }
  // Queued last, after persistence and the hook, so the client stream stays open until both are
  // done.
  t.queue.push_end();
}

// The response stream, on the connection's thread.
void stream_turn(const std::shared_ptr<Turn>& tp, http::StreamSink& sink) {
  Turn& t = *tp;
  const ChatTimings timings = chat_timings();
  auto last_item = Clock::now();
  std::optional<Clock::time_point> end_at;
  bool client_gone = false;
  while (true) {
    auto now = Clock::now();
    // Each pop waits up to the keepalive interval. Once the end marker has started the title
    // grace, the wait is the time left, capped at one second. For example, a 3 s grace with 2.4 s
    // gone waits 600 ms, and the loop exits when nothing is left.
    std::chrono::milliseconds wait = timings.keepalive;
    if (end_at) {
      auto left = timings.title_grace - std::chrono::duration_cast<std::chrono::milliseconds>(now - *end_at);
      if (left <= std::chrono::milliseconds(0)) break;
      wait = std::min(left, std::chrono::milliseconds(1000));
    }
    auto item = t.queue.pop(wait);
    if (item) {
      last_item = Clock::now();
      if (item->end) {
        // The end marker closes the stream at once unless the turn waits for a generated title. In
        // that case it starts the grace period, during which title frames are still written; a
        // second end marker or the expiry closes the stream.
        if (!t.title_grace || end_at) break;
        end_at = last_item;
        continue;
      }
      if (!sink.write("data: " + item->frame + "\n\n")) {
        client_gone = true;
        break;
      }
      continue;
    }
    // During the grace period an empty pop only loops, with no keepalive and no idle check.
    if (end_at) continue;
    // After idle_timeout with no frame, a timeout frame is sent and the stream stops; otherwise a
    // keepalive is written. A failed write means the client is gone.
    if (Clock::now() - last_item >= timings.idle_timeout) {
      client_gone = !sink.write(sse_frame(timeout_frame()));
      break;
    }
    if (!sink.write(sse_frame(Json{{"keepalive", 1}}))) {
      client_gone = true;
      break;
    }
  }
  // However the loop ended, the agent is asked to stop. The disclaimer and [DONE] are written only
  // when the client is still connected.
  t.cancel.store(true);
  if (!client_gone) {
    sink.write(sse_frame(Json{{"text", kDisclaimer}}));
    sink.write("data: [DONE]\n\n");
  }
}

http::Response chat_stream(const http::Request& req) {
  std::string gateway_url;
  {
    std::lock_guard lock(state_mutex);
    if (!gateway) return http::json_response(Json{{"error", "deepagents agent not initialized"}}, 503);
    gateway_url = *gateway;
  }
  // A missing or non-object body is treated as empty, so it fails on the required message with a
  // 400.
  Json body = req.json().value_or(Json::object());
  if (!body.is_object()) body = Json::object();
  auto t = std::make_shared<Turn>();
  t->message = trimmed_field(body, "message");
  if (t->message.empty()) return http::json_response(Json{{"error", "message is required"}}, 400);
  t->token = bearer_token(req);
  if (t->token.empty()) return not_logged_in();
  t->user_id = token_user(t->token);
  // A token that names no user gets a 500, and an id that check_user_id refuses gets a 400.
  if (t->user_id.empty()) return http::fail(500, "token payload 缺少 sub / user_id");
  try {
    check_user_id(t->user_id);
  } catch (const SessionInputError& e) {
    return http::fail(400, e.what());
  }

  t->gateway_url = gateway_url;
  t->display_message = trimmed_field(body, "display_message");
  if (t->display_message.empty()) t->display_message = t->message;
  t->session_key = trimmed_field(body, "session_id");
  // Without a session id, a new key is made from "web:" and eight random hex digits.
  if (t->session_key.empty()) t->session_key = "web:" + random_hex(8);
  try {
    // A key the session store refuses could never be saved: say so before the turn runs.
    check_session_key(t->session_key);
  } catch (const SessionInputError& e) {
    return http::fail(400, e.what());
  }
  t->project_key = trimmed_field(body, "project_key");
  std::string project_name = trimmed_field(body, "project_name");
  t->is_first_message = json_bool(body, "is_first_message");
  t->expect_routing = json_bool(body, "expect_routing");
  std::string mentions = body.contains("mentions_context") && body["mentions_context"].is_string()
                             ? body["mentions_context"].get<std::string>()
                             : "";
  if (body.contains("current_view") && body["current_view"].is_object()) t->current_view = body["current_view"];
  std::string thinking = text::to_lower_ascii(trimmed_field(body, "thinking_mode"));
  // Only enabled, disabled or auto, after lowercasing, are kept. Anything else becomes empty, and
  // the thinking header is then left out.
  t->thinking_mode = thinking == "enabled" || thinking == "disabled" || thinking == "auto" ? thinking : "";
  t->providers = provider_list(body);
  t->fixed_title = trimmed_field(body, "session_title");
  t->channel = normalise_channel(req.header("X-Kovra-Channel"));
  t->mode = turn_mode(t->token);
  // The same user:session key that session_tail looks up.
  t->live_key = t->user_id + ":" + t->session_key;

  std::string backend;
  // A backend URL that cannot be read only degrades the turn, and build_payload gets an empty one.
  try {
    backend = cloud::backend_url();
  } catch (const std::exception& e) {
    logger()->warn("[deepagents] BACKEND_URL 读取失败: {} (mention 识别/风控拉取本轮降级)", e.what());
  }
  t->preferences_block = build_preferences_block();
  t->composed = build_payload(PayloadInputs{t->message, t->project_key, project_name, t->is_first_message, mentions,
                                             t->current_view, t->token, backend});

  // Started before the agent thread exists, so session_tail can find the turn at once.
  t->live_turn = live_turns().start(t->live_key, t->display_message);

  bool is_new = false;
  // If the existence check throws, is_new stays false and the session is treated as existing.
  try {
    is_new = !session_jsonl_exists(t->user_id, t->session_key, t->mode);
  } catch (const std::exception&) {
  }
  // A fixed title names a new session through its placeholder, or renames an existing one through
  // rename_session. Failures are only logged.
  if (!t->fixed_title.empty()) {
    if (is_new) {
      try {
        ensure_session_with_placeholder(t->user_id, t->session_key, t->display_message, t->fixed_title, t->mode);
      } catch (const std::exception& e) {
        logger()->warn("[deepagents] ensure_session_with_placeholder failed: {}", e.what());
      }
    } else {
      try {
        rename_session(t->user_id, t->session_key, t->fixed_title, "fixed",
                       std::set<std::string>{"auto_truncated", "fixed"}, t->mode);
      } catch (const std::exception& e) {
        logger()->warn("[deepagents] fixed title rename failed: {}", e.what());
      }
    }
  } else if (is_new) {
    t->title_grace = true;
    try {
      ensure_session_with_placeholder(t->user_id, t->session_key, t->display_message, "", t->mode);
    } catch (const std::exception& e) {
      logger()->warn("[deepagents] ensure_session_with_placeholder failed: {}", e.what());
    }
    try {
      // The callback holds only a weak pointer, so a title that arrives after both threads have
      // released the turn is dropped.
      std::weak_ptr<Turn> weak = t;
      generate_title_async(t->user_id, t->session_key, t->display_message, gateway_url, t->token, t->current_view,
                           [weak](const std::string& title) {
                             if (auto turn = weak.lock()) turn->queue.push(Json{{"title_generated", title}});
                           },
                           t->mode);
    } catch (const std::exception& e) {
      logger()->warn("[deepagents] title_gen spawn failed: {}", e.what());
    }
  }

  // The catch queues an end marker if run_turn throws, so the stream closes instead of waiting for
  // the idle timeout.
  turn_threads().start([t] {
    try {
      run_turn(t);
    } catch (const std::exception& e) {
      logger()->error("[deepagents] turn thread failed: {}", e.what());
      t->queue.push_end();
    }
  });
  // The stream and the agent thread share one Turn, so it lives until whichever finishes last.
  return http::sse_response([t](http::StreamSink& sink) { stream_turn(t, sink); });
}

http::Response session_tail(const http::Request& req) {
  std::string session = text::trim(req.query("session_id").value_or(""));
  if (session.empty()) return http::fail(400, "session_id is required");
  std::string token = bearer_token(req);
  if (token.empty()) return not_logged_in();
  std::string user = token_user(token);
  std::optional<Json> entry;
  // With no user in the token, or no live entry, the answer is found=false with empty defaults
  // rather than a 404.
  if (!user.empty()) entry = live_turns().get(user + ":" + session);
  Json out = {{"session_id", session},
              {"found", entry.has_value()},
              {"running", entry ? json_bool(*entry, "running") : false},
              {"user_message", entry ? json_string(*entry, "user_message") : ""},
              {"assistant_text", entry ? json_string(*entry, "assistant_text") : ""},
              {"thinking", entry ? json_string(*entry, "thinking") : ""},
              {"thinking_done", entry ? json_bool(*entry, "thinking_done") : false},
              {"tool_calls", entry ? (*entry)["tool_calls"] : Json::array()},
              {"elapsed_ms", entry ? (*entry)["elapsed_ms"] : Json(0)}};
  return http::json_response(out);
}

std::string report_content_type(const std::filesystem::path& p) {
  // The extension is lowercased, so "Chart.PNG" gives image/png. Unknown extensions are served as
  // application/octet-stream.
  std::string ext = text::to_lower_ascii(p.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "application/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".txt" || ext == ".md" || ext == ".csv") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

http::Response report(const http::Request& req) {
  std::string token = bearer_token(req);
  if (token.empty()) return not_logged_in();
  std::string user = token_user(token);
  if (user.empty()) return http::fail(500, "token payload 缺少 sub / user_id");
  try {
    check_user_id(user);
  } catch (const SessionInputError& e) {
    return http::fail(400, e.what());
  }
  // Only a regular file that resolve_inside places within the user's reports directory is served.
  // A missing directory, a name it refuses, a non-file or an unreadable file all answer 404.
  auto dir = paths::user_agent_workspace(user) / "reports";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return http::fail(404, "报告不存在 (AI 还没写过报告)");
  const std::string& name = req.param("fname");
  auto file = workspace::resolve_inside(dir, name);
  if (!file || !std::filesystem::is_regular_file(*file, ec)) return http::fail(404, "报告不存在: " + name);
  auto content = read_file(*file);
  if (!content) return http::fail(404, "报告不存在: " + name);
  return http::text_response(std::move(*content), report_content_type(*file));
}

}  // namespace

void set_turn_end_hook(TurnEndHook hook) {
  // Turns already past their copy of the hook keep the old one.
  std::lock_guard lock(state_mutex);
  turn_end_hook = std::move(hook);
}

std::string agent_gateway_url() {
  std::lock_guard lock(state_mutex);
  return gateway.value_or("");
}

void register_chat_routes(http::Router& r) {
  r.post("/api/agent/chat-stream", chat_stream);
  r.get("/api/agent/session-tail", session_tail);
  r.get("/api/agent/reports/{fname:path}", report);
}

void init_agent(const std::string& gateway_url) {
  // Trailing slashes are stripped, so the stored gateway never ends in "/". Chat timings are
  // replaced only when KOVRA_CHAT_TIMINGS is non-empty.
  std::string url = gateway_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (const char* setting = std::getenv("KOVRA_CHAT_TIMINGS"); setting && *setting) set_chat_timings(parse_chat_timings(setting));
  // the prompt's capability table shows the same bits the tools' gate applies
  set_capability_reader([](std::string_view, std::string_view user_id) -> std::optional<Json> {
    Json bits = Json::object();
    for (const char* name : {"chat_read", "plan_read", "alert_push", "plan_write"}) {
      auto bit = read_im_capability(user_id, name);
      if (!bit) return std::nullopt;
      bits[name] = *bit;
    }
    return bits;
  });
  // The gateway is stored last, so chat_stream accepts turns only after the timings and the
  // capability reader are in place.
  std::lock_guard lock(state_mutex);
  gateway = url;
}

}  // namespace kovra::agent
