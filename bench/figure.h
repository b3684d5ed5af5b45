// Figures a benchmark reports to bench/run: each call appends one line to the file named by
// KOVRA_BENCH_FIGURES (nothing happens when a benchmark runs on its own). The line format is the
// one of bench/figures.py: benchmark, figure, value, unit, target, ratio to the anchor.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kovra::bench {

inline void figure(const std::string& name, double value, const std::string& unit, const std::string& target = "",
                   double anchor_ratio = -1) {
  const char* path = std::getenv("KOVRA_BENCH_FIGURES");
  if (!path) return;
  const char* bench = std::getenv("KOVRA_BENCH_NAME");
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\t%s\t%.4g\t%s\t%s\t", bench ? bench : "", name.c_str(), value, unit.c_str(), target.c_str());
    if (anchor_ratio >= 0) std::fprintf(f, "%.2f", anchor_ratio);
    std::fprintf(f, "\n");
    std::fclose(f);
  }
}

}  // namespace kovra::bench
