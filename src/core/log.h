// Named loggers ("paths", "proxy", "archivist", ...) writing "<time> [<name>] <message>" to
// standard error at level INFO. Messages begin with their bracketed module tag. Start-up lines go
// to standard output with the prefix "[KovraTrade] " through console(). Thread-safe.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace kovra::log {

std::shared_ptr<spdlog::logger> get(const std::string& name);

// Prints one start-up line to standard output, as given (the caller adds "[KovraTrade] ").
void console(std::string_view line);

}  // namespace kovra::log
