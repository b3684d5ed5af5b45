// The program's version and run kind. A packaged build (an installed release) is recognised by
// the marker file "kovra-trade.packaged" beside the executable; anything else is a development
// run. Only a packaged build reads version.txt, sends X-Client-Version and may self-update.
// Values are computed once at first use and never change; any thread may read them.
#pragma once

#include <filesystem>
#include <string>

namespace kovra::version {

inline constexpr const char* kBuiltinVersion = "1.8.7";
inline constexpr const char* kPackagedMarker = "kovra-trade.packaged";

std::filesystem::path executable_dir();
bool is_packaged_build();
std::string app_version();
// The X-Client-Version value: the version in a packaged build, "" in a development run.
std::string header_value();

}  // namespace kovra::version
