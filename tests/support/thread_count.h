// The number of threads of this process (0 where the system does not tell: only Linux does here).
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace kovra::test {

inline int threads_of_this_process() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return 0;
}

}  // namespace kovra::test
