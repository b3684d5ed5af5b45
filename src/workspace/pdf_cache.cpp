/*
 * Builds or refreshes the Markdown text cache beside a PDF. ensure_pdf_cache checks the file and
 * the cache's age, runs poppler in the helper child process, and asks choose_extraction to try
 * mupdf only when poppler's text is too short. cache_markdown then renders the chosen result as
 * front matter plus one section per page, and the result is written atomically.
 */
#include "workspace/pdf_cache.h"

#include "core/clock.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"

#include "core/process.h"
#include "core/version.h"

#include <ctime>
#include <memory>
#include <mutex>

namespace kovra::workspace {

namespace {

auto logger() { return log::get("pdf_cache"); }

// Compared with code points after trimming, so a PDF whose poppler text is under this size gets a
// second chance with the fallback.
constexpr size_t kMinPrimaryChars = 50;

std::string local_time_text() {
  std::time_t t = std::chrono::system_clock::to_time_t(clock::now());
  // localtime_r fills the caller's tm, so concurrent calls do not share the static buffer that
  // localtime uses.
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

fs::path cache_path_for(const fs::path& pdf_path) {
  // Appends rather than replacing the extension: report.pdf maps to report.pdf.md.
  fs::path p = pdf_path;
  p += ".md";
  return p;
}

bool cache_is_fresh(const fs::path& pdf_path) {
  std::error_code ec;
  auto cache_time = fs::last_write_time(cache_path_for(pdf_path), ec);
  // A missing cache, or any error reading either timestamp, counts as stale and forces a rebuild;
  // equal times count as fresh.
  if (ec) return false;
  auto pdf_time = fs::last_write_time(pdf_path, ec);
  if (ec) return false;
  return cache_time >= pdf_time;
}

size_t trimmed_text_length(const Extraction& e) {
  // Pages are joined before trimming, so whitespace-only pages add nothing to the count.
  std::string all;
  for (const auto& p : e.pages) {
    all += p;
    all += '\n';
  }
  return text::length(text::trim(all));
}

Extraction choose_extraction(Extraction primary, const std::function<Extraction()>& fallback) {
  size_t primary_len = trimmed_text_length(primary);
  Extraction chosen = std::move(primary);
  // Example: a primary with 30 characters and a fallback with 40 takes the fallback; a fallback
  // with 20 keeps the primary. If the primary did not open but the fallback did with no text, only
  // the fallback's page count is taken.
  if (primary_len < kMinPrimaryChars && fallback) {
    Extraction second = fallback();
    size_t second_len = trimmed_text_length(second);
    if (second.opened && second_len > 0 && second_len >= primary_len) {
      if (second.page_count == 0) second.page_count = chosen.page_count;
      chosen = std::move(second);
    } else if (!chosen.opened && second.opened) {
      chosen.page_count = second.page_count;
    }
    // Measured again so that the "failed" mark below reflects whichever extraction was kept.
    primary_len = trimmed_text_length(chosen);
  }
  if (primary_len == 0) chosen.extractor = "failed";
  return chosen;
}

std::string cache_markdown(std::string_view pdf_name_in, const Extraction& chosen, std::string_view fetched_at_in) {
  std::string name(pdf_name_in), at(fetched_at_in), ex = chosen.extractor;
  std::vector<std::string> lines = {
      "---",
      "file_kind: research",
      "generated_by: pdf_cache",
      "source_pdf: " + name,
      "page_count: " + std::to_string(chosen.page_count),
      "extractor: " + ex,
      "fetched_at: " + at,
      "# data_source: 这份 .md 是从同目录下的 PDF 自动转出来的, 不是 AI 调 quarro-data 拉的",
      "data_source:",
      "  - api: pdf://" + name,
      "    fetched_at: " + at,
      "    note: PDF 自动文本抽取 (" + ex + ")",
      "---",
      "",
      "> 自动从 `" + name + "` 抽取的纯文本, 仅供 AI 阅读和检索. 原 PDF 在同目录的 uploads/ (或 research/) 里.",
      "> 抽取器可能丢失原 PDF 的版式 / 图表, 关键数字仍以原 PDF 为准.",
      "",
      "# " + name,
      "",
  };
  std::string head = text::join(lines, "\n") + "\n";
  // A failed extraction gets the header plus an OCR advice note, and no page sections.
  if (ex == "failed") {
    return head +
           "> **抽取失败**: poppler / mupdf 都没抽到任何文字, 这份 PDF 大概率是**扫描版** (图片), 不是文字版.\n"
           "> 建议: 用本地 OCR 工具 (微信截图 / Adobe Acrobat / 扫描全能王) 转成文字版后, 重新导入.\n";
  }
  std::vector<std::string> blocks;
  for (size_t i = 0; i < chosen.pages.size(); ++i) {
    std::string t = text::trim(chosen.pages[i]);
    if (t.empty()) continue;
    // Empty pages are skipped but numbering keeps the original index, so the sections can read
    // pages 1 and 3.
    blocks.push_back("## 第 " + std::to_string(i + 1) + " 页\n\n" + t + "\n");
  }
  return head + text::join(blocks, "\n");
}

Json extraction_to_json(const Extraction& e) {
  return Json{{"extractor", e.extractor}, {"opened", e.opened}, {"page_count", e.page_count}, {"pages", e.pages}};
}

Extraction extract_in_helper(const fs::path& pdf_path, const std::string& engine) {
  Extraction e;
  e.extractor = engine;
  fs::path helper = version::executable_dir() / kPdfTextProgram;
  // PDFs come from anywhere: parse them in a child process, so a file that crashes or hangs
  // an extractor costs one failed cache, never the server.
  auto run = process::run({helper.string(), engine, pdf_path.string()}, std::chrono::seconds(120));
  // Output is parsed only after a clean exit within 120 seconds; otherwise the unopened, textless
  // e returned below counts as no text.
  std::optional<Json> out = run.started && !run.timed_out && run.exit_code == 0 ? parse_json(run.output) : std::nullopt;
  if (!out || !out->is_object() || !(*out)["pages"].is_array()) {
    logger()->warn("[pdf_cache] {} 提取子进程失败 ({}): {}", engine,
                   !run.started ? run.error : run.timed_out ? std::string("timed out") : "exit " + std::to_string(run.exit_code),
                   pdf_path.filename().string());
    return e;
  }
  e.opened = json_bool(*out, "opened");
  e.page_count = (*out)["page_count"].is_number_integer() ? (*out)["page_count"].get<int>() : 0;
  // Non-string entries become empty text so later pages keep their positions.
  for (const auto& page : (*out)["pages"]) e.pages.push_back(page.is_string() ? page.get<std::string>() : "");
  return e;
}

PdfCacheResult ensure_pdf_cache(const fs::path& pdf_path, bool force) {
  PdfCacheResult r;
  std::error_code ec;
  if (text::to_lower_ascii(pdf_path.extension().string()) != ".pdf" || !fs::is_regular_file(pdf_path, ec))
    return r;
  fs::path cache = cache_path_for(pdf_path);
  if (!force && cache_is_fresh(pdf_path)) {
    r.path = cache;
    return r;
  }
  // The mupdf helper runs lazily, only when choose_extraction invokes the lambda.
  Extraction chosen = choose_extraction(extract_in_helper(pdf_path, "poppler"),
                                       [&] { return extract_in_helper(pdf_path, "mupdf"); });
  std::string md = cache_markdown(pdf_path.filename().string(), chosen, local_time_text());
  if (Status written = file_system().write_atomic(cache, md); !written.ok()) {
    r.error = written.error().describe();
    return r;
  }
  r.path = cache;
  return r;
}

}  // namespace kovra::workspace
