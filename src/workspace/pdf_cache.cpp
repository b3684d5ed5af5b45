#include "workspace/pdf_cache.h"

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#ifdef KOVRA_HAVE_MUPDF
extern "C" {
#include <mupdf/fitz.h>
}
#endif

#include <ctime>
#include <memory>
#include <mutex>

namespace kovra::workspace {

namespace {

auto logger() { return log::get("pdf_cache"); }

constexpr size_t kMinPrimaryChars = 50;

std::mutex g_poppler_mutex;  // guards all use of poppler (its global state is not ours to trust)

void poppler_quiet(const std::string& message, void*) {
  logger()->debug("[pdf_cache] poppler: {}", message);
}

std::string local_time_text() {
  std::time_t t = std::chrono::system_clock::to_time_t(clock::now());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

fs::path cache_path_for(const fs::path& pdf_path) {
  fs::path p = pdf_path;
  p += ".md";
  return p;
}

bool cache_is_fresh(const fs::path& pdf_path) {
  std::error_code ec;
  auto cache_time = fs::last_write_time(cache_path_for(pdf_path), ec);
  if (ec) return false;
  auto pdf_time = fs::last_write_time(pdf_path, ec);
  if (ec) return false;
  return cache_time >= pdf_time;
}

Extraction extract_with_poppler(const fs::path& pdf_path) {
  Extraction e;
  e.extractor = "poppler";
  std::lock_guard lock(g_poppler_mutex);
  static std::once_flag quiet;
  std::call_once(quiet, [] { poppler::set_debug_error_function(poppler_quiet, nullptr); });
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf_path.string()));
  if (!doc || doc->is_locked()) {
    logger()->warn("[pdf_cache] poppler 打开失败: {}", pdf_path.filename().string());
    return e;
  }
  e.opened = true;
  e.page_count = doc->pages();
  for (int i = 0; i < e.page_count; ++i) {
    std::string page_text;
    try {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) throw std::runtime_error("page not available");
      auto bytes = page->text().to_utf8();
      page_text.assign(bytes.begin(), bytes.end());
    } catch (const std::exception& ex) {
      logger()->warn("[pdf_cache] poppler page {} failed: {}", i, ex.what());
      page_text.clear();
    }
    e.pages.push_back(text::sanitize_utf8(page_text));
  }
  return e;
}

#ifdef KOVRA_HAVE_MUPDF
namespace {

void mupdf_quiet(void*, const char* message) { logger()->debug("[pdf_cache] mupdf: {}", message); }

// Plain C-style code: fz_try unwinds with longjmp, so no C++ object lives inside a try block.
fz_buffer* mupdf_page_text(fz_context* ctx, fz_document* doc, int index, const char** error) {
  fz_page* page = nullptr;
  fz_buffer* buf = nullptr;
  fz_var(page);
  fz_var(buf);
  fz_try(ctx) {
    page = fz_load_page(ctx, doc, index);
    buf = fz_new_buffer_from_page(ctx, page, nullptr);
  }
  fz_always(ctx) { fz_drop_page(ctx, page); }
  fz_catch(ctx) {
    *error = fz_caught_message(ctx);
    buf = nullptr;
  }
  return buf;
}

fz_document* mupdf_open(fz_context* ctx, const char* path, int* pages, const char** error) {
  fz_document* doc = nullptr;
  fz_var(doc);
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    doc = fz_open_document(ctx, path);
    *pages = fz_count_pages(ctx, doc);
  }
  fz_catch(ctx) {
    *error = fz_caught_message(ctx);
    fz_drop_document(ctx, doc);
    doc = nullptr;
  }
  return doc;
}

}  // namespace
#endif

Extraction extract_with_mupdf(const fs::path& pdf_path) {
  Extraction e;
  e.extractor = "mupdf";
#ifdef KOVRA_HAVE_MUPDF
  // A context per call: nothing shared between threads, so no locks are needed.
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) {
    logger()->warn("[pdf_cache] mupdf: cannot create context");
    return e;
  }
  fz_set_warning_callback(ctx, mupdf_quiet, nullptr);
  fz_set_error_callback(ctx, mupdf_quiet, nullptr);
  const char* error = nullptr;
  int pages = 0;
  std::string path = pdf_path.string();
  fz_document* doc = mupdf_open(ctx, path.c_str(), &pages, &error);
  if (!doc) {
    logger()->warn("[pdf_cache] mupdf 打开失败: {} ({})", pdf_path.filename().string(), error ? error : "");
    fz_drop_context(ctx);
    return e;
  }
  e.opened = true;
  e.page_count = pages;
  for (int i = 0; i < pages; ++i) {
    error = nullptr;
    fz_buffer* buf = mupdf_page_text(ctx, doc, i, &error);
    std::string page_text;
    if (buf) {
      unsigned char* data = nullptr;
      size_t len = fz_buffer_storage(ctx, buf, &data);
      page_text.assign(reinterpret_cast<const char*>(data), len);
      fz_drop_buffer(ctx, buf);
    } else {
      logger()->warn("[pdf_cache] mupdf page {} failed: {}", i, error ? error : "");
    }
    e.pages.push_back(text::sanitize_utf8(page_text));
  }
  fz_drop_document(ctx, doc);
  fz_drop_context(ctx);
#else
  (void)pdf_path;
#endif
  return e;
}

size_t trimmed_text_length(const Extraction& e) {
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
  if (primary_len < kMinPrimaryChars && fallback) {
    Extraction second = fallback();
    size_t second_len = trimmed_text_length(second);
    if (second.opened && second_len > 0 && second_len >= primary_len) {
      if (second.page_count == 0) second.page_count = chosen.page_count;
      chosen = std::move(second);
    } else if (!chosen.opened && second.opened) {
      chosen.page_count = second.page_count;
    }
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
  if (ex == "failed") {
    return head +
           "> **抽取失败**: poppler / mupdf 都没抽到任何文字, 这份 PDF 大概率是**扫描版** (图片), 不是文字版.\n"
           "> 建议: 用本地 OCR 工具 (微信截图 / Adobe Acrobat / 扫描全能王) 转成文字版后, 重新导入.\n";
  }
  std::vector<std::string> blocks;
  for (size_t i = 0; i < chosen.pages.size(); ++i) {
    std::string t = text::trim(chosen.pages[i]);
    if (t.empty()) continue;
    blocks.push_back("## 第 " + std::to_string(i + 1) + " 页\n\n" + t + "\n");
  }
  return head + text::join(blocks, "\n");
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
  Extraction chosen = choose_extraction(extract_with_poppler(pdf_path), [&] { return extract_with_mupdf(pdf_path); });
  std::string md = cache_markdown(pdf_path.filename().string(), chosen, local_time_text());
  if (auto err = write_file_atomic(cache, md); !err.empty()) {
    r.error = err;
    return r;
  }
  r.path = cache;
  return r;
}

}  // namespace kovra::workspace
