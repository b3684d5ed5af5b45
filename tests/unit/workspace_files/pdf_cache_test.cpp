// PDF text caches on PDFs the tests write themselves.
#include "core/files.h"
#include "support/harness.h"
#include "unit/workspace_files/pdf_fixtures.h"
#include "workspace/pdf_cache.h"

#include <gtest/gtest.h>

#include <thread>

namespace kovra::workspace {
namespace {

using test::TempDir;

const std::vector<std::vector<std::string>> kReport = {
    {"Quarterly revenue grew 12 percent year on year.", "Net margin held at 31 percent."},
    {},
    {"Risks: regulatory review of the gaming segment."},
};

TEST(PdfCache, TextPdfGivesPagedMarkdownFromThePrimary) {
  TempDir tmp;
  fs::path pdf = tmp.path() / "report.pdf";
  ASSERT_TRUE(write_text_file(pdf, test::text_pdf(kReport)).ok());
  EXPECT_EQ(cache_path_for(pdf), tmp.path() / "report.pdf.md");
  EXPECT_FALSE(cache_is_fresh(pdf));

  auto r = ensure_pdf_cache(pdf);
  ASSERT_TRUE(r.path && r.error.empty());
  std::string md = *read_file(*r.path);
  EXPECT_TRUE(md.starts_with("---\nfile_kind: research\ngenerated_by: pdf_cache\nsource_pdf: report.pdf\n"
                             "page_count: 3\nextractor: poppler\nfetched_at: "))
      << md;
  EXPECT_NE(md.find("  - api: pdf://report.pdf\n"), std::string::npos);
  EXPECT_NE(md.find("    note: PDF 自动文本抽取 (poppler)\n---\n\n> 自动从 `report.pdf` 抽取的纯文本"), std::string::npos);
  // Page 2 has no text and is left out; the page numbers stay those of the PDF.
  auto p1 = md.find("\n# report.pdf\n\n## 第 1 页\n\nQuarterly revenue grew 12 percent");
  auto p3 = md.find("\n\n## 第 3 页\n\nRisks: regulatory review");
  ASSERT_NE(p1, std::string::npos) << md;
  ASSERT_NE(p3, std::string::npos) << md;
  EXPECT_EQ(md.find("第 2 页"), std::string::npos);
  EXPECT_TRUE(md.ends_with("gaming segment.\n"));
  EXPECT_TRUE(cache_is_fresh(pdf));
}

// Long enough for the primary extractor's text to be kept.
const std::vector<std::string> kChineseReport = {"营业收入同比增长百分之十二，净利润率维持在百分之三十一左右。",
                                                 "风险提示：游戏业务面临监管审查，海外市场竞争加剧。",
                                                 "股东名称：𠮷野家控股"};

// Chinese text comes out as UTF-8, a character beyond the Basic Multilingual Plane (a
// surrogate pair in the PDF's map) included, from a PDF with a Chinese file name.
TEST(PdfCache, ChineseTextAndFileNameComeThrough) {
  TempDir tmp;
  fs::path pdf = tmp.path() / "腾讯控股年报.pdf";
  ASSERT_TRUE(write_text_file(pdf, test::cjk_text_pdf(kChineseReport)).ok());
  auto r = ensure_pdf_cache(pdf);
  ASSERT_TRUE(r.path && r.error.empty()) << r.error;
  std::string md = *read_file(*r.path);
  EXPECT_NE(md.find("\nextractor: poppler\n"), std::string::npos) << md;
  EXPECT_NE(md.find("\n# 腾讯控股年报.pdf\n\n## 第 1 页\n\n" + kChineseReport[0] + "\n" + kChineseReport[1] + "\n" +
                    kChineseReport[2] + "\n"),
            std::string::npos)
      << md;
}

// Older PDFs of the markets' languages name a predefined CMap and carry no ToUnicode map; their
// text comes through as well (Simplified and Traditional Chinese, Korean).
TEST(PdfCache, TextInAPredefinedCjkCMapComesThrough) {
  struct {
    const char *cmap, *font, *ordering;
    int supplement;
    std::string line;
  } cases[] = {
      {"UniGB-UCS2-H", "STSong-Light", "GB1", 2, "营业收入同比增长百分之十二，净利润率维持在百分之三十一左右。"},
      {"UniCNS-UCS2-H", "MSung-Light", "CNS1", 0, "營業收入同比增長百分之十二，淨利潤率維持在百分之三十一左右。"},
      {"UniKS-UCS2-H", "HYSMyeongJo-Medium", "Korea1", 1, "삼성전자의 영업이익은 전년 대비 십이 퍼센트 증가했습니다."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmap);
    TempDir tmp;
    fs::path pdf = tmp.path() / "report.pdf";
    ASSERT_TRUE(write_text_file(pdf, test::predefined_cmap_pdf(c.cmap, c.font, c.ordering, c.supplement, {c.line})).ok());
    auto r = ensure_pdf_cache(pdf);
    ASSERT_TRUE(r.path && r.error.empty()) << r.error;
    std::string md = *read_file(*r.path);
    EXPECT_NE(md.find("## 第 1 页\n\n" + c.line + "\n"), std::string::npos) << md;
  }
}

TEST(PdfCache, ScannedPdfIsMarkedFailedWithTheTwoWarningLines) {
  TempDir tmp;
  fs::path pdf = tmp.path() / "scan.PDF";
  ASSERT_TRUE(write_text_file(pdf, test::image_only_pdf()).ok());
  auto r = ensure_pdf_cache(pdf);
  ASSERT_TRUE(r.path);
  std::string md = *read_file(*r.path);
  EXPECT_NE(md.find("\npage_count: 1\nextractor: failed\n"), std::string::npos) << md;
  EXPECT_NE(md.find("note: PDF 自动文本抽取 (failed)"), std::string::npos);
  EXPECT_TRUE(md.ends_with("\n# scan.PDF\n\n"
                           "> **抽取失败**: poppler / mupdf 都没抽到任何文字, 这份 PDF 大概率是**扫描版** (图片), 不是文字版.\n"
                           "> 建议: 用本地 OCR 工具 (微信截图 / Adobe Acrobat / 扫描全能王) 转成文字版后, 重新导入.\n"))
      << md;
}

TEST(PdfCache, RebuildsOnlyWhenThePdfChanged) {
  TempDir tmp;
  fs::path pdf = tmp.path() / "a.pdf";
  ASSERT_TRUE(write_text_file(pdf, test::text_pdf({{"First version of the research note text, long enough to count."}})).ok());
  auto cache = *ensure_pdf_cache(pdf).path;
  // A cache that is fresh is returned as it is, even with other content.
  ASSERT_TRUE(write_text_file(cache, "kept").ok());
  fs::last_write_time(cache, fs::last_write_time(pdf) + std::chrono::seconds(1));
  EXPECT_EQ(*read_file(*ensure_pdf_cache(pdf).path), "kept");
  EXPECT_NE(*read_file(*ensure_pdf_cache(pdf, true).path), "kept");

  ASSERT_TRUE(write_text_file(pdf, test::text_pdf({{"Second version replaces the first one entirely, still long."}})).ok());
  fs::last_write_time(pdf, fs::last_write_time(cache) + std::chrono::seconds(5));
  EXPECT_FALSE(cache_is_fresh(pdf));
  EXPECT_NE(read_file(*ensure_pdf_cache(pdf).path)->find("Second version"), std::string::npos);

  // Not a PDF, or no such file: nothing is done.
  ASSERT_TRUE(write_text_file(tmp.path() / "a.txt", "x").ok());
  EXPECT_FALSE(ensure_pdf_cache(tmp.path() / "a.txt").path);
  EXPECT_FALSE(ensure_pdf_cache(tmp.path() / "missing.pdf").path);
  EXPECT_FALSE(fs::exists(tmp.path() / "a.txt.md"));
}

TEST(PdfCache, BrokenPdfStillGetsAFailedCache) {
  TempDir tmp;
  fs::path pdf = tmp.path() / "broken.pdf";
  ASSERT_TRUE(write_text_file(pdf, "%PDF-1.4 this is not really a pdf").ok());
  auto r = ensure_pdf_cache(pdf);
  ASSERT_TRUE(r.path);
  EXPECT_NE(read_file(*r.path)->find("extractor: failed"), std::string::npos);
}

Extraction fake(const char* name, std::vector<std::string> pages) {
  return {name, true, static_cast<int>(pages.size()), std::move(pages)};
}

TEST(PdfCache, FallbackIsUsedOnlyWhenThePrimaryFallsShort) {
  std::string long_text(60, 'x');
  int fallback_runs = 0;
  auto fallback_with = [&](std::vector<std::string> pages) {
    return [&, pages] {
      ++fallback_runs;
      return fake("mupdf", pages);
    };
  };
  // The primary has enough: the fallback never runs.
  EXPECT_EQ(choose_extraction(fake("poppler", {long_text}), fallback_with({long_text + "more"})).extractor, "poppler");
  EXPECT_EQ(fallback_runs, 0);
  // Short primary (a table it could not read): the fallback's longer text wins.
  EXPECT_EQ(choose_extraction(fake("poppler", {"| a |"}), fallback_with({"| a | b | c |"})).extractor, "mupdf");
  // The fallback found less: the primary's short text is kept.
  EXPECT_EQ(choose_extraction(fake("poppler", {"short text"}), fallback_with({"tiny"})).extractor, "poppler");
  // Neither found anything.
  EXPECT_EQ(choose_extraction(fake("poppler", {"  \n"}), fallback_with({""})).extractor, "failed");
  EXPECT_EQ(fallback_runs, 3);
}

#ifdef KOVRA_HAVE_MUPDF
TEST(PdfCache, FallbackExtractorReadsTheSameTextPdf) {
  TempDir tmp;
  fs::path pdf = tmp.path() / "report.pdf";
  ASSERT_TRUE(write_text_file(pdf, test::text_pdf(kReport)).ok());
  Extraction e = extract_with_mupdf(pdf);
  ASSERT_TRUE(e.opened);
  EXPECT_EQ(e.page_count, 3);
  EXPECT_NE(e.pages[0].find("Quarterly revenue grew 12 percent"), std::string::npos) << e.pages[0];
  EXPECT_EQ(trimmed_text_length(extract_with_mupdf(tmp.path() / "missing.pdf")), 0u);
}
#endif

TEST(PdfCache, ConcurrentCachesOfSeveralPdfs) {
  TempDir tmp;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    fs::path pdf = tmp.path() / ("r" + std::to_string(i) + ".pdf");
    ASSERT_TRUE(write_text_file(pdf, test::text_pdf(kReport)).ok());
    threads.emplace_back([pdf] { ensure_pdf_cache(pdf); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(read_file(tmp.path() / ("r" + std::to_string(i) + ".pdf.md"))->find("extractor: poppler"),
              std::string::npos);
}

}  // namespace
}  // namespace kovra::workspace
