// Start-up steps around the application: banner, port cleanup, the Windows network-health
// probe (silent elsewhere) and the delayed browser opener. Run once on the main thread.
#pragma once

#include "core/background.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kovra::server {

std::vector<std::string> banner_lines(const std::string& version, const std::string& host, int port,
                                      const std::string& backend, bool agent_enabled);

// Process ids listening on exactly `port` in "netstat -ano" output (Windows layout).
std::vector<int> listening_pids(const std::string& netstat_output, int port);
// Kills other processes listening on the port; prints what it did. Never throws.
void cleanup_port(int port);
// The killing part: ends the processes other than this one that `netstat_output` lists as
// listening on `port`, with taskkill.
void end_listeners(const std::string& netstat_output, int port);

// The probe's printed lines from the three commands' outputs (pure, for tests).
std::vector<std::string> network_probe_lines(const std::string& dynamicport_output,
                                             const std::string& excluded_output,
                                             const std::string& netstat_output);
// Runs the probe on Windows; does nothing elsewhere.
void run_network_probe();

// Removes, anywhere under root, the temporaries that writes of a killed process left behind
// (core/fs.h is_temporary_name) once they are older than min_age: a younger one may belong to
// a write still in flight in another instance. Symbolic links are not followed. Prints one
// line when it removed something; returns the count. Never throws.
int remove_stale_temporaries(const std::filesystem::path& root,
                             std::chrono::seconds min_age = std::chrono::minutes(5));

// Opens the address in the default browser after 1.5 seconds, on a thread the caller owns:
// destroying it before then cancels the opening.
[[nodiscard]] BackgroundThread open_browser_later(const std::string& url);

}  // namespace kovra::server
