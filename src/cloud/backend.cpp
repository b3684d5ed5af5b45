/*
 * Holds the cloud base URL behind a mutex, so start-up may set it while other threads read their
 * own copy.
 */
#include "cloud/backend.h"

#include <mutex>

namespace kovra::cloud {

namespace {
std::mutex g_mutex;        // guards g_url
std::string g_url = "http://127.0.0.1:5011";
}  // namespace

void set_backend_url(const std::string& url) {
  std::string clean = url;
  while (clean.ends_with('/')) clean.pop_back();
  std::lock_guard lock(g_mutex);
  g_url = clean;
}

std::string backend_url() {
  std::lock_guard lock(g_mutex);
  return g_url;
}

}  // namespace kovra::cloud
