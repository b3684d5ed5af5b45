// Which server program the black-box tests start, and how. KOVRA_TEST_SERVER_BIN names it
// (default: the kovra-trade built beside the tests); KOVRA_TEST_LAUNCHER names a program, with
// its arguments, that runs it ("wine" for the Windows build). launched_path gives a path in the
// form the launched program sees.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kovra::test {

std::string server_binary();
std::vector<std::string> launcher();
std::string launched_path(const std::filesystem::path& path);

}  // namespace kovra::test
