// Benchmark of the project files: listing a project of 500 files (20 of them unchanged PDFs,
// whose caches must cost only a modification-time comparison) and taking / restoring a
// checkpoint of 200 Markdown files. Prints figures and ratios; asserts nothing.
#include "../figure.h"
#include "core/encoding.h"
#include "core/files.h"
#include "unit/workspace_files/pdf_fixtures.h"
#include "workspace/project_files.h"
#include "workspace/stock_dir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace kovra;

namespace {

// Fractional milliseconds, so runs shorter than one millisecond still give a usable figure.
double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One clock pair around all runs, divided by the count: 20 runs taking 50 ms report 2.5 ms. runs
// must be above 0.
template <class F>
double average_ms(int runs, F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) f();
  return ms_since(t0) / runs;
}

}  // namespace

int main() {
  // mkdtemp fills the XXXXXX in place, so afterwards tmpl holds the created directory; if it fails
  // the benchmark exits with 1.
  std::string tmpl = (fs::temp_directory_path() / "kovra-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path home = tmpl;
  ::setenv("HOME", home.c_str(), 1);
  std::string payload = R"({"sub":"bench","mode":"live"})";
  // Three dot-separated base64url parts (header, payload, last part), set in the environment
  // before any workspace call.
  std::string token = encoding::base64url_encode(R"({"alg":"HS256"})", false) + "." +
                      encoding::base64url_encode(payload, false) + "." + encoding::base64url_encode("x", false);
  ::setenv("KOVRA_AUTH_TOKEN", token.c_str(), 1);

  // 480 notes, 20 PDFs in uploads.
  fs::path dir = *workspace::stock_dir("BENCH.US", true, "基准");
  fs::create_directories(dir / "research");
  fs::create_directories(dir / "uploads");
  std::string note(2048, 'n');
  for (int i = 0; i < 480; ++i)
    (void)write_text_file(dir / (i % 2 ? "research" : "") / ("note-" + std::to_string(i) + ".md"), note);
  for (int i = 0; i < 20; ++i)
    (void)write_text_file(dir / "uploads" / ("report-" + std::to_string(i) + ".pdf"),
                      test::text_pdf({{"Quarterly revenue grew 12 percent year on year, report " + std::to_string(i)},
                                      {"Net margin held at 31 percent."}}));

  // The first listing is timed on its own because it pays for converting the PDFs; the 20 that
  // follow measure the cached path.
  auto t0 = std::chrono::steady_clock::now();
  auto first = workspace::list_files("BENCH.US");
  double cold = ms_since(t0);
  // The listing's result is discarded; only its time is kept.
  double warm = average_ms(20, [] { workspace::list_files("BENCH.US"); });
  std::printf("list 500 files + 20 PDFs, first (converts 20 PDFs): %8.2f ms (%zu entries)\n", cold,
              first.data["files"].size());
  std::printf("list 500 files + 20 PDFs, unchanged (avg of 20):    %8.2f ms\n", warm);
  std::printf("  ratio first / unchanged:                          %8.1fx\n", cold / warm);
  kovra::bench::figure("list 500 files + 20 PDFs, first (converts the PDFs)", cold, "ms");
  kovra::bench::figure("list 500 files + 20 PDFs, unchanged", warm, "ms");

  // 200 Markdown files for the checkpoint.
  fs::path cp_dir = *workspace::stock_dir("CKPT.US", true, "检查点");
  fs::create_directories(cp_dir / "research");
  for (int i = 0; i < 200; ++i)
    (void)write_text_file(cp_dir / (i % 2 ? "research" : "") / ("n-" + std::to_string(i) + ".md"), note);
  std::string id;
  // Each run takes a new checkpoint and keeps its id, so the restores start from the last of the
  // ten.
  double take = average_ms(10, [&] { id = workspace::take_checkpoint("CKPT.US", "").data["checkpoint_id"]; });
  // Each restore hands back a redo checkpoint id that the next run restores, so every restore has
  // a fresh target and its time includes writing that redo checkpoint.
  double restore = average_ms(10, [&] {
    auto r = workspace::restore_checkpoint("CKPT.US", id);
    id = r.data["redo_checkpoint_id"];
  });
  std::printf("checkpoint take, 200 Markdown files (avg of 10):    %8.2f ms\n", take);
  std::printf("checkpoint restore, 200 files (avg of 10, with redo): %6.2f ms\n", restore);
  std::printf("  ratio restore / take:                             %8.1fx\n", restore / take);
  kovra::bench::figure("checkpoint take, 200 Markdown files", take, "ms");
  kovra::bench::figure("checkpoint restore, 200 files", restore, "ms");

  // The error_code overload keeps a failed cleanup from throwing; the outcome is ignored.
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
