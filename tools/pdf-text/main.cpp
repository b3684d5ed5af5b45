// kovra-pdf-text <poppler|mupdf> <file.pdf> : prints the text one extractor finds, page by page,
// as JSON on standard output. The server runs PDF extraction in this separate program so that a
// malformed PDF can crash or hang only this process.
#include "core/json.h"
#include "core/platform.h"
#include "workspace/pdf_cache.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  using namespace kovra;
  if (argc != 3) {
    std::fprintf(stderr, "usage: kovra-pdf-text <poppler|mupdf> <file.pdf>\n");
    return 2;
  }
  const auto args = platform::arguments(argc, argv);
  const std::string engine = args.at(1);
  const std::filesystem::path pdf(args.at(2));  // UTF-8, on Windows too (core/platform_win.cpp)
  workspace::Extraction e;
  if (engine == "poppler") e = workspace::extract_with_poppler(pdf);
  else if (engine == "mupdf") e = workspace::extract_with_mupdf(pdf);
  else {
    std::fprintf(stderr, "unknown extractor: %s\n", argv[1]);
    return 2;
  }
  std::string out = dump_json(workspace::extraction_to_json(e));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
