/*
 * Implements self-update for a packaged build: a version check, a pass-through of the cloud
 * release manifest, a streamed download into the staging directory, and the hand-over to the
 * updater. The download path goes from release_download, which admits one run at a time through
 * download_mutex, into DownloadRun. DownloadRun fetches the manifest, deletes old staged files,
 * probes the archive with HEAD, and streams it through a buffer that write_chunk flushes to disk
 * and to the SHA-256 hasher. new.meta.json is written only after the digest matches. release_apply
 * needs both staged files and a readable meta; it copies the updater into staging, starts it
 * detached and schedules this process's exit 800 ms later.
 */
#include "settings/release.h"

#include "cloud/backend.h"
#include "core/background.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/text.h"
#include "core/version.h"
#include "http/client.h"
#include "http/envelope.h"
#include "http/sse.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace kovra::settings {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Ends the process after `delay` on a timer this module owns for the life of the process; at a
// normal exit its destructor cancels and joins it. A second call replaces (and waits out) the first.
void schedule_exit(std::chrono::milliseconds delay) {
  static std::mutex mu;
  static BackgroundThread timer;  // guarded by mu
  std::lock_guard lock(mu);
  timer = BackgroundThread("release-exit", [delay](std::stop_token token) {
    // sleep_for returns false when the stop token fires on replacement or destruction, so only an
    // uninterrupted wait ends the process. std::_Exit skips atexit handlers and static
    // destructors.
    if (sleep_for(token, delay)) std::_Exit(0);
  });
}

// Guards the staging files while a download writes them: two downloads at once would
// interleave their deletes and writes and could leave one's meta beside the other's archive.
std::mutex download_mutex;

// Thrown as an exception by the download steps and helpers. run turns kind into the prefix of the
// client's error message, as in "OSError: new.zip: ...".
struct Failure {
  std::string kind;
  std::string text;
};

// The check, the pass-through and the download all read this path under the backend base URL;
// release_latest appends a flavor query to it.
std::string manifest_url() { return cloud::backend_url() + "/api/release/latest"; }

// Maps a transport failure, which has no HTTP status, to an exception-kind name. Any error other
// than connect or timeout is reported as RequestException.
Failure client_failure(const http::ClientResponse& r) {
  switch (r.error) {
    case http::ClientError::connect: return {"ConnectionError", r.error_message};
    case http::ClientError::timeout: return {"Timeout", r.error_message};
    default: return {"RequestException", r.error_message};
  }
}

// size_bytes as the cloud sends it: a number, or text holding an integer.
long long to_size(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  // A float truncates toward zero, so 1048576.9 becomes 1048576.
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    std::string s = text::trim(v.get<std::string>());
    long long n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars must consume the whole trimmed text: "12ab" stops after 12 and fails the end
    // check, and from_chars does not accept a leading '+'.
    if (ec == std::errc() && end == s.data() + s.size()) return n;
    throw std::invalid_argument("size_bytes is not an integer: " + s);
  }
  // A null size is treated as unknown, which later keeps the progress percent at 0.
  if (v.is_null()) return 0;
  throw std::invalid_argument("size_bytes is not an integer");
}

// Gives an empty string for a non-object, a missing key or a null value. Values that are not
// strings come back as their dump_json text.
std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : dump_json(*it);
}

// The manifest's `data` from a 200 answer; throws a Failure when the body is not JSON.
Json manifest_data(const http::ClientResponse& r) {
  auto body = parse_json(r.body);
  if (!body) throw Failure{"ValueError", "manifest is not JSON"};
  // Only an unparsable body fails. A non-object body, or a missing or null data, yields an empty
  // object, which callers read as a manifest without download_url or sha256.
  if (!body->is_object()) return Json::object();
  auto it = body->find("data");
  if (it == body->end() || it->is_null()) return Json::object();
  return *it;
}

fs::path running_executable() {
  fs::path exe = platform::executable_path();
  // Falls back to a fixed file name in the version module's executable directory when the platform
  // cannot report the running path.
  return exe.empty() ? version::executable_dir() / "kovra-trade" : exe;
}

// Copies the updater beside the staged archive with its permissions and modification time.
// The copy goes to a temporary name first: the previous copy may still be running.
Status copy_with_times(const fs::path& from, const fs::path& to) {
  fs::path tmp = to;
  // The temporary name carries this process's id, as in "<name>.tmp-4312".
  tmp += ".tmp-" + std::to_string(process::current_pid());
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error::io("copy", ec.message());
  // Copying the timestamp is best effort: a failure to read or set it leaves ec set but never
  // fails the copy.
  if (auto when = fs::last_write_time(from, ec); !ec) fs::last_write_time(tmp, when, ec);
  if (Status moved = file_system().rename_replace(tmp, to); !moved.ok()) {
    (void)file_system().remove(tmp);
    return moved;
  }
  return {};
}

// One object serves one request, and run is its only entry point. The members carry the open
// archive stream, the hash and the progress counters between steps and write_chunk.
class DownloadRun {
 public:
  explicit DownloadRun(http::StreamSink& sink) : sink_(sink) {}

  void run() {
    try {
      steps();
    } catch (const Failure& f) {
      send("error", ascii_event_json({{"msg", f.kind + ": " + f.text}}));
    } catch (const std::exception& e) {
      send("error", ascii_event_json({{"msg", std::string("Exception: ") + e.what()}}));
    }
    file_.reset();  // an unfinished download is closed here and never vouched for
  }

 private:
  bool send(std::string_view name, const std::string& payload) {
    if (client_gone_) return false;
    // Once a write to the sink fails, client_gone_ latches and every later event is dropped. The
    // false return tells callers to stop, and write_chunk passes it up so that fetch_stream ends
    // the transfer.
    if (!sink_.write(http::sse_event(name, payload))) client_gone_ = true;
    return !client_gone_;
  }

  void steps() {
    http::ClientRequest req;
    req.url = manifest_url();
    req.connect_timeout = 5s;
    req.total_timeout = 5s;
    auto r = http::fetch(req);
    // A transport failure throws, and run turns it into an event such as "Timeout: ...".
    if (!r.ok()) throw client_failure(r);
    // A non-200 answer is reported directly and ends the run before any staged file is touched.
    if (r.status != 200) {
      send("error", R"({"msg":"无法获取 release manifest"})");
      return;
    }
    Json data = manifest_data(r);
    const std::string url = text_of(data, "download_url");
    // The expected digest is lowercased before the comparison with hex_digest at the end.
    const std::string expected = text::to_lower_ascii(text_of(data, "sha256"));
    // The size is optional. When present but not an integer, to_size throws invalid_argument and
    // the run ends with an "Exception: ..." event.
    const long long total = data.is_object() && data.contains("size_bytes") ? to_size(data["size_bytes"]) : 0;
    const std::string version = text_of(data, "latest_version");
    if (url.empty() || expected.empty()) {
      send("error", R"({"msg":"manifest 缺 download_url 或 sha256, 服务端尚未发版"})");
      return;
    }

    const fs::path staging = paths::update_staging_root();
    const fs::path zip = staging / "new.zip";
    const fs::path meta = staging / "new.meta.json";
    // Meta is deleted before the archive, so a meta file is never left beside a stale archive. A
    // failed removal aborts before anything is downloaded.
    for (const auto& p : {meta, zip}) {
      if (Status removed = file_system().remove(p); !removed.ok())
        throw Failure{"OSError", p.filename().string() + ": " + removed.error().cause};
    }

    http::ClientRequest head;
    head.method = "HEAD";
    head.url = url;
    head.follow_redirects = true;
    head.connect_timeout = 8s;
    head.total_timeout = 8s;
    auto probe = http::fetch(head);
    // The HEAD probe decides only the 404 case. A transport error or any other status falls
    // through to the GET, which reports its own failure.
    if (probe.ok() && probe.status == 404) {
      std::string v = version.empty() ? "最新版" : version;
      send("error", ascii_event_json({{"msg", "云存储上找不到 v" + v +
                                                  " 的发布包 (可能尚未上传或已下线), 请稍后重试或联系助教"}}));
      return;
    }

    // If the client is already gone, stop before creating the archive.
    if (!send("start", ascii_event_json({{"version", version}, {"total", total}, {"url", url}}))) return;

    auto opened = file_system().open_stream(zip);
    if (!opened) throw Failure{"OSError", "new.zip: " + opened.error().describe()};
    // From here file_ owns the open archive, and run resets it on every exit. An interrupted
    // download can leave a partial new.zip, but never a meta.
    file_ = std::move(*opened);
    total_ = total;
    buffer_.reserve(kDownloadChunkBytes);

    http::ClientRequest get;
    get.url = url;
    get.follow_redirects = true;
    get.connect_timeout = 30s;
    get.read_timeout = 30s;
    int http_status = 0;
    auto result = http::fetch_stream(
        get,
        [&](std::string_view piece) {
          // Pieces of any size are sliced so that each mid-stream write_chunk sees a full
          // kDownloadChunkBytes buffer. With 100 bytes of room and a 300-byte piece, 100 bytes
          // fill and flush the buffer, then 200 start the next one. Returning false stops the
          // transfer after a disk error or a vanished client.
          while (!piece.empty()) {
            size_t take = std::min(piece.size(), kDownloadChunkBytes - buffer_.size());
            buffer_.append(piece.substr(0, take));
            piece.remove_prefix(take);
            if (buffer_.size() == kDownloadChunkBytes && !write_chunk()) return false;
          }
          return true;
        },
        [&](int status, const http::HeaderList&) {
          http_status = status;
          // Records the status and rejects any 4xx or 5xx before a body byte is written, so an
          // error page never reaches new.zip or the hash.
          return status < 400;
        });
    // A disk error comes first, because it is what made fetch_stream stop.
    if (write_error_) throw *write_error_;
    if (client_gone_) return;  // nobody listens any more; without meta nothing can be applied
    if (!result.ok()) throw client_failure(result);
    // The larger of the header-callback status and the result status is reported, as in
    // "HTTPError: 404 for url: ...".
    if (http_status >= 400 || result.status >= 400)
      throw Failure{"HTTPError", std::to_string(std::max(http_status, result.status)) + " for url: " + url};
    // Flushes the final partial chunk. false means either a disk error or a progress event that
    // found the client gone.
    if (!buffer_.empty() && !write_chunk()) {
      if (write_error_) throw *write_error_;
      return;
    }
    // The archive must be on disk before a meta file vouches for it.
    Status finished = file_->finish();
    // Resetting right after finish leaves run's own reset nothing to close.
    file_.reset();
    if (!finished.ok()) throw Failure{"OSError", "new.zip: " + finished.error().describe()};

    const std::string actual = sha_.hex_digest();
    if (actual != expected) {
      (void)file_system().remove(zip);
      send("error", ascii_event_json({{"msg", "SHA256 校验失败"}, {"expected", expected}, {"actual", actual}}));
      return;
    }
    // downloaded_ counts the bytes actually written and hashed, not the manifest's size, so the
    // meta describes the file on disk.
    Json meta_doc = {{"version", version},
                     {"sha256", actual},
                     {"size_bytes", downloaded_},
                     {"downloaded_at", clock::unix_seconds(clock::now())}};
    if (Status written = write_json_file(meta, meta_doc); !written.ok())
      throw Failure{"OSError", "new.meta.json: " + written.error().describe()};
    send("ready", ascii_event_json({{"version", version}, {"size_bytes", downloaded_}, {"zip_path", zip.string()}}));
  }

  // Writes and hashes the buffered chunk, then reports progress at most every 0.5 s.
  bool write_chunk() {
    // A failed append stores the error for steps to rethrow as an OSError, and returns false so
    // that fetch_stream stops.
    if (Status written = file_->append(buffer_); !written.ok()) {
      write_error_ = Failure{"OSError", "new.zip: " + written.error().describe()};
      return false;
    }
    // Hashing follows a successful append, so the digest covers exactly the bytes on disk.
    sha_.update(buffer_);
    downloaded_ += static_cast<long long>(buffer_.size());
    buffer_.clear();
    auto now = std::chrono::steady_clock::now();
    // The first chunk always reports. Later ones report only once 500 ms have passed since the
    // last report, so the last chunks may send no progress.
    if (!reported_ || now - last_progress_ >= 500ms) {
      reported_ = true;
      last_progress_ = now;
      // Percent keeps one decimal: 262144 of 1000000 bytes gives round(262.144) / 10 = 26.2. With
      // no known total it stays 0.
      double percent = total_ > 0 ? std::round(downloaded_ * 1000.0 / total_) / 10.0 : 0.0;
      return send("progress", ascii_event_json({{"downloaded", downloaded_}, {"total", total_}, {"percent", percent}}));
    }
    return true;
  }

  http::StreamSink& sink_;
  bool client_gone_ = false;
  std::unique_ptr<StreamFile> file_;
  std::string buffer_;
  encoding::Sha256 sha_;
  long long downloaded_ = 0;
  long long total_ = 0;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_progress_;
  // Set only by write_chunk; steps checks it once fetch_stream has returned.
  std::optional<Failure> write_error_;
};

}  // namespace

std::array<long long, 3> parse_ver(std::string_view version) {
  std::string_view v = version;
  if (auto dash = v.find('-'); dash != std::string_view::npos) v = v.substr(0, dash);
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  std::array<long long, 3> out{0, 0, 0};
  if (text::trim(v).empty()) return out;
  auto pieces = text::split(v, ".");
  for (size_t i = 0; i < pieces.size() && i < 3; ++i) {
    std::string p = text::trim(pieces[i]);
    const char* first = p.data();
    if (!p.empty() && p[0] == '+') ++first;
    long long n = 0;
    auto [end, ec] = std::from_chars(first, p.data() + p.size(), n);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return {0, 0, 0};
    out[i] = n;
  }
  return out;
}

std::string ascii_event_json(const Json& value) {
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += Json(key).dump(-1, ' ', true, Json::error_handler_t::replace);
      out += ": ";
      out += ascii_event_json(item);
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < value.size(); ++i) {
      if (i) out += ", ";
      out += ascii_event_json(value[i]);
    }
    return out + "]";
  }
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

Json release_check() {
  const std::string current = version::app_version();
  // Starts from a "no update" answer with the current version on both sides. A development build,
  // an unreachable cloud, a non-200 answer or a malformed manifest all return it unchanged.
  Json out = {{"current_version", current}, {"latest_version", current}, {"has_update", false},
              {"download_url", ""},         {"sha256", ""},              {"size_bytes", 0},
              {"release_notes", ""}};
  if (version::is_packaged_build()) {
    http::ClientRequest req;
    req.url = manifest_url();
    req.connect_timeout = 3s;
    req.total_timeout = 3s;
    auto r = http::fetch(req);
    try {
      if (r.ok() && r.status == 200) {
        Json data = manifest_data(r);
        std::string latest = text_of(data, "latest_version");
        long long size = data.is_object() && data.contains("size_bytes") ? to_size(data["size_bytes"]) : 0;
        // Fields are assigned only after the size has parsed, so a bad manifest never yields a
        // half-filled answer.
        out["latest_version"] = latest.empty() ? current : latest;
        out["download_url"] = text_of(data, "download_url");
        out["sha256"] = text_of(data, "sha256");
        out["size_bytes"] = size;
        out["release_notes"] = text_of(data, "release_notes");
      }
    } catch (...) {
      // a malformed manifest means "no update", like an unreachable cloud
    }
  }
  // The arrays compare lexicographically, so {1, 10, 0} > {1, 9, 5}. An unparsable latest version
  // gives {0, 0, 0} and never counts as newer.
  out["has_update"] = parse_ver(out["latest_version"].get<std::string>()) > parse_ver(current);
  return out;
}

// Unlike release_check, this passes the cloud's data through and answers every failure with 502.
// flavor defaults to "trade" and is URL-encoded into the query.
http::Response release_latest(const http::Request& req) {
  std::string flavor = req.query("flavor").value_or("trade");
  http::ClientRequest call;
  call.url = manifest_url() + "?flavor=" + http::url_encode(flavor);
  call.connect_timeout = 4s;
  call.total_timeout = 4s;
  auto r = http::fetch(call);
  if (!r.ok()) return http::fail(502, "拉取云端版本信息失败: " + r.error_message);
  if (r.status != 200) return http::fail(502, "云端返回 " + std::to_string(r.status));
  auto body = parse_json(r.body);
  if (!body) return http::fail(502, "拉取云端版本信息失败: 云端返回的不是 JSON");
  Json data = body->is_object() && body->contains("data") ? (*body)["data"] : Json();
  // A missing, null or empty data becomes an empty object; a data of another type, such as an
  // array, is returned as is.
  if (data.is_null() || (data.is_object() && data.empty())) data = Json::object();
  return http::ok(data);
}

void release_download(http::StreamSink& sink) {
  // try_to_lock makes a second concurrent download answer at once with an error event instead of
  // waiting. The lock is held until run returns, which covers every staged-file write.
  std::unique_lock lock(download_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    sink.write(http::sse_event("error", ascii_event_json({{"msg", "已有一个下载正在进行, 请等它结束"}})));
    return;
  }
  DownloadRun(sink).run();
}

http::Response release_apply() {
  const fs::path staging = paths::update_staging_root();
  const fs::path zip = staging / "new.zip";
  const fs::path meta_path = staging / "new.meta.json";
  std::error_code ec;
  // exists with an error code returns false on error, so an unreadable staging directory also
  // reads as nothing staged.
  if (!fs::exists(zip, ec) || !fs::exists(meta_path, ec))
    return http::fail(400, "zip 未就绪, 先调 /release/download");
  JsonFile meta = read_json_file(meta_path);
  // A meta that parses but is not an object is treated like a damaged file.
  if (meta.ok() && !meta.value.is_object()) {
    meta.state = FileState::damaged;
    meta.error = "top level is not an object";
  }
  if (!meta.ok()) return http::fail(400, "meta.json 损坏: " + meta.error);
  // This check comes after the staged-file checks, so a development build still reports a missing
  // or damaged download first.
  if (!version::is_packaged_build()) return http::fail(400, "开发环境不支持应用内升级");

  const fs::path exe = running_executable();
  // weakly_canonical gives the updater an absolute target. If it fails, the raw parent path is
  // used.
  fs::path program_dir = fs::weakly_canonical(exe.parent_path(), ec);
  if (ec) program_dir = exe.parent_path();
  const fs::path updater = program_dir / kUpdaterFileName;
  if (!fs::is_regular_file(updater, ec))
    return http::fail(500, "找不到 updater.exe (" + updater.string() + "), 请确认本版客户端已打 P2 升级器");

  // The updater replaces the whole program directory, so it runs from a copy outside it.
  const fs::path copy = staging / kUpdaterFileName;
  if (Status copied = copy_with_times(updater, copy); !copied.ok())
    return http::fail(Error::io("拷贝 updater 失败: " + copied.error().cause), 500);

  std::string spawn_error;
  auto pid = process::spawn_detached({copy.string(), "--zip", zip.string(), "--target", program_dir.string(),
                                      "--port", "5589", "--main-exe-name", exe.filename().string()},
                                     &spawn_error, staging.string());
  if (!pid) return http::fail(500, "启 updater 失败: " + spawn_error);
  log::get("release")->info("[release] updater started (pid {}), exiting in 0.8 s", *pid);

  // Leave time for this answer to reach the UI, then go without clean-up: the updater waits
  // for this process to disappear before it touches the program directory.
  schedule_exit(800ms);
  // The answer is returned before the timer fires. Its version comes from the meta, which was
  // written only after the digest matched.
  return http::ok({{"updater_pid_started", true}, {"version", json_string(meta.value, "version")}});
}

}  // namespace kovra::settings
