#include "http/client.h"

#include <curl/curl.h>

#include <mutex>
#include <pthread.h>
#include <strings.h>
#include <algorithm>
#include <cctype>

namespace kovra::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  ClientResponse* response;
  const std::function<bool(std::string_view)>* on_data;
  const std::function<bool(int, const HeaderList&)>* on_headers;
  bool headers_delivered = false;
  bool stopped_by_caller = false;
  CURL* curl;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // a new answer (after a redirect or a 100 Continue): forget the previous headers
    t->response->headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    t->response->headers.emplace_back(std::move(name), std::string(value));
  }
  return size * count;
}

bool deliver_headers(Transfer* t) {
  if (t->headers_delivered) return true;
  t->headers_delivered = true;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  t->response->status = static_cast<int>(code);
  const bool collecting = !(t->on_data && *t->on_data);
  if (collecting && find_header(t->response->headers, "Content-Encoding").empty()) {
    // the whole body is kept: take its room at once rather than growing into it (up to a
    // bound, so a length the peer merely claims cannot make us hold much memory)
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) t->response->body.reserve(static_cast<size_t>(std::min<curl_off_t>(length, 32 << 20)));
  }
  if (t->on_headers && *t->on_headers) {
    if (!(*t->on_headers)(t->response->status, t->response->headers)) {
      t->stopped_by_caller = true;
      return false;
    }
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!deliver_headers(t)) return 0;
  if (t->on_data && *t->on_data) {
    if (!(*t->on_data)(std::string_view(data, n))) {
      t->stopped_by_caller = true;
      return 0;
    }
  } else {
    t->response->body.append(data, n);
  }
  return n;
}

// Each thread keeps one easy handle and so its connection cache: a call to a host this thread
// called before reuses the open connection (and TLS session) instead of connecting again.
// A call made from inside another call's callback on the same thread gets a handle of its own.
class HandleLease {
 public:
  HandleLease() {
    Slot& slot = thread_slot();
    if (!slot.busy) {
      if (!slot.handle) slot.handle = curl_easy_init();
      else curl_easy_reset(slot.handle);  // options back to defaults; connections stay open
      if (slot.handle) {
        slot.busy = true;
        owned_slot_ = &slot;
      }
      curl_ = slot.handle;
    } else {
      curl_ = curl_easy_init();
    }
  }
  ~HandleLease() {
    if (owned_slot_) owned_slot_->busy = false;
    else if (curl_) curl_easy_cleanup(curl_);
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  CURL* get() const { return curl_; }

 private:
  struct Slot {
    CURL* handle = nullptr;
    bool busy = false;
  };
  // The thread's slot lives under a thread-specific key whose destructor ends the handle when
  // the thread ends. Not a thread_local object with a destructor: MinGW's runtime (emulated
  // thread-local storage) may free a thread_local's storage before running its destructor,
  // which then hands libcurl freed memory.
  static Slot& thread_slot() {
    static const pthread_key_t key = [] {
      pthread_key_t k;
      pthread_key_create(&k, [](void* p) {
        auto* slot = static_cast<Slot*>(p);
        if (slot->handle) curl_easy_cleanup(slot->handle);
        delete slot;
      });
      return k;
    }();
    auto* slot = static_cast<Slot*>(pthread_getspecific(key));
    if (!slot) {
      slot = new Slot;
      pthread_setspecific(key, slot);
    }
    return *slot;
  }

  CURL* curl_ = nullptr;
  Slot* owned_slot_ = nullptr;
};

ClientResponse perform(const ClientRequest& req, const std::function<bool(std::string_view)>* on_data,
                       const std::function<bool(int, const HeaderList&)>* on_headers) {
  global_init();
  ClientResponse response;
  HandleLease lease;
  CURL* curl = lease.get();
  if (!curl) {
    response.error = ClientError::other;
    response.error_message = "curl_easy_init failed";
    return response;
  }
  Transfer t{&response, on_data, on_headers, false, false, curl};
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.read_timeout.count() > 0) {
    // "no byte for read_timeout" is a time-out; a stream that keeps talking runs on
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>((req.read_timeout.count() + 999) / 1000)));
  }
  if (req.total_timeout.count() > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // URLs come from outside (a release manifest, a redirect): never let one read a local file or
  // reach another protocol.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // gzip and deflate only: both are cheap to produce on a dynamic answer, while brotli at a
  // server's high quality settings can cost more time than it saves on the wire. An answer in
  // another encoding libcurl knows is still decoded.
  if (req.decode_content) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  else curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);

  if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.send_body || req.method == "POST" || req.method == "PUT" ||
      req.method == "PATCH") {
    if (req.method != "GET" && req.method != "HEAD") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [k, v] : req.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
    if (strcasecmp(k.c_str(), "Content-Type") == 0) has_content_type = true;
  }
  // libcurl would label a raw body as a form; send no type unless the caller gave one
  if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    deliver_headers(&t);
  } else if (t.stopped_by_caller) {
    // the caller stopped reading: not an error
  } else {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    response.status = static_cast<int>(code);
    response.error_message = curl_easy_strerror(rc);
    switch (rc) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        response.error = ClientError::connect;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        response.error = ClientError::timeout;
        break;
      default:
        response.error = ClientError::other;
    }
  }
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) response.effective_url = effective;
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);  // the list is freed next
  curl_slist_free_all(headers);
  return response;
}

}  // namespace

ClientResponse fetch(const ClientRequest& request) { return perform(request, nullptr, nullptr); }

ClientResponse fetch_stream(const ClientRequest& request,
                            const std::function<bool(std::string_view)>& on_data,
                            const std::function<bool(int, const HeaderList&)>& on_headers) {
  return perform(request, &on_data, &on_headers);
}

std::string url_encode(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void init_client_library() { global_init(); }

}  // namespace kovra::http
