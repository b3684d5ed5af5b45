/*
 * Creates each named logger once and returns the same instance afterwards. One mutex serialises
 * both logger creation and console lines.
 */
#include "core/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <mutex>

namespace kovra::log {

namespace {
std::mutex g_mutex;  // guards logger creation
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  if (auto existing = spdlog::get(name)) return existing;
  std::lock_guard lock(g_mutex);
  // Looked up again under the lock: another thread may have registered the name in between, and
  // registering it twice would clash.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = spdlog::stderr_logger_mt(name);
  logger->set_pattern("%Y-%m-%d %H:%M:%S,%e [%n] %v");
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  return logger;
}

void console(std::string_view line) {
  std::lock_guard lock(g_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace kovra::log
