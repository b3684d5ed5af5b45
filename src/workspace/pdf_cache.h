// Markdown text caches of PDF files: beside report.pdf lives report.pdf.md, built from the text
// of a primary extractor (poppler) or, when that yields under 50 characters, of a fallback
// (MuPDF, better on complex layouts). A cache is rebuilt only when the PDF is newer than it.
// Stateless apart from a lock that serialises the primary extractor; any thread may call.
#pragma once

#include <filesystem>
#include <functional>

#include "core/json.h"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::workspace {

namespace fs = std::filesystem;

// report.pdf -> report.pdf.md (no disk access).
fs::path cache_path_for(const fs::path& pdf_path);
// The cache exists and is not older than the PDF.
bool cache_is_fresh(const fs::path& pdf_path);

struct PdfCacheResult {
  std::optional<fs::path> path;  // the cache file; empty when the path is not an existing .pdf
  std::string error;             // set when the cache could not be written
};
PdfCacheResult ensure_pdf_cache(const fs::path& pdf_path, bool force = false);

// The text found by one extractor, page by page (empty text for pages that failed).
struct Extraction {
  std::string extractor;  // "poppler", "mupdf", or "failed"
  bool opened = false;
  int page_count = 0;
  std::vector<std::string> pages;
};
// In-process extractors: only the helper program (and tests) call these.
Extraction extract_with_poppler(const fs::path& pdf_path);
Extraction extract_with_mupdf(const fs::path& pdf_path);  // opened == false without MuPDF
// Runs one extractor ("poppler" or "mupdf") in the helper program beside the executable;
// a crash, hang or missing helper gives an extraction that did not open.
inline constexpr const char* kPdfTextProgram = "kovra-pdf-text";
Extraction extract_in_helper(const fs::path& pdf_path, const std::string& engine);
// Code points of the whole text after trimming.
size_t trimmed_text_length(const Extraction& e);
// The primary's result, or the fallback's when the primary has under 50 characters and the
// fallback at least as many; extractor "failed" when neither found any text.
Extraction choose_extraction(Extraction primary, const std::function<Extraction()>& fallback);
Json extraction_to_json(const Extraction& e);
// The cache file's Markdown text.
std::string cache_markdown(std::string_view pdf_name, const Extraction& chosen, std::string_view fetched_at);

}  // namespace kovra::workspace
