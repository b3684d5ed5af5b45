// The two PDF text extractors. Kept apart from the cache logic so that only the extraction
// helper program links the PDF libraries; the server runs them through that program.
#include "workspace/pdf_cache.h"

#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#ifdef KOVRA_HAVE_MUPDF
extern "C" {
#include <mupdf/fitz.h>
}
#endif

#include <memory>
#include <mutex>

namespace kovra::workspace {

namespace {

auto logger() { return log::get("pdf_cache"); }

std::mutex g_poppler_mutex;  // guards all use of poppler (its global state is not ours to trust)

void poppler_quiet(const std::string& message, void*) {
  logger()->debug("[pdf_cache] poppler: {}", message);
}

// poppler's data (the CJK CMaps) where a release ships it, share/poppler beside this program;
// elsewhere poppler keeps the system's. poppler lists the folder and opens its files through
// narrow names, hence a name every such call takes the same way.
void use_shipped_poppler_data() {
  const fs::path shipped = platform::executable_path().parent_path() / "share" / "poppler";
  std::error_code ec;
  if (!fs::is_directory(shipped / "cMap", ec)) return;
  if (auto name = platform::narrow_path(shipped)) {
    poppler::set_data_dir(*name);
  } else {
    logger()->warn("[pdf_cache] poppler 数据目录无法以短路径访问, 部分中日韩 PDF 可能抽不出文字: {}", shipped.string());
  }
}

}  // namespace

Extraction extract_with_poppler(const fs::path& pdf_path) {
  Extraction e;
  e.extractor = "poppler";
  std::lock_guard lock(g_poppler_mutex);
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function(poppler_quiet, nullptr);
    use_shipped_poppler_data();
  });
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
      // poppler ends its lines with "\r\n" on Windows; the cache has "\n" on every platform.
      page_text = text::replace_all(std::move(page_text), "\r\n", "\n");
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

}  // namespace kovra::workspace
