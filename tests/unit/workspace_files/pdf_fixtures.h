// Small PDF files written byte by byte for tests and benchmarks: a text PDF (Helvetica text on
// each page), a Chinese text PDF (a CID font whose text is mapped to Unicode by a ToUnicode
// map, as PDF writers of today do), a CJK text PDF in a predefined CMap (as older writers did)
// and an image-only PDF (a scanned page: one grey image, no text at all).
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kovra::test {

// Assembles numbered objects into a PDF with a correct cross-reference table.
inline std::string assemble_pdf(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    std::string n = std::to_string(off);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

inline std::string stream_object(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// One page per entry; each line of an entry is drawn as its own text line. An empty entry
// gives a page without text.
inline std::string text_pdf(const std::vector<std::vector<std::string>>& pages) {
  // 1 catalog, 2 pages, 3 font, then per page: page object, content stream.
  std::vector<std::string> objs(3);
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) {
    size_t page_no = 4 + 2 * i;
    kids += std::to_string(page_no) + " 0 R ";
    std::string content = "BT /F1 12 Tf 72 720 Td 14 TL\n";
    for (const auto& line : pages[i]) content += "(" + line + ") Tj T*\n";
    content += "ET";
    if (pages[i].empty()) content = "0 0 m";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                   "/Contents " + std::to_string(page_no + 1) + " 0 R >>");
    objs.push_back(stream_object("", content));
  }
  objs[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  objs[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  return assemble_pdf(objs);
}

// One page drawing `content` with the font F1, which is the first of `font_objects` (objects 5
// and on: the font and what it refers to).
inline std::string one_page_pdf(const std::string& content, const std::vector<std::string>& font_objects) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
      "/Contents 4 0 R >>",
      stream_object("", content),
  };
  objects.insert(objects.end(), font_objects.begin(), font_objects.end());
  return assemble_pdf(objects);
}

// The characters of valid UTF-8 text.
inline std::u32string code_points(const std::string& utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) c = c << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    out += c;
  }
  return out;
}

// One page with one text line per entry, in UTF-8 (Chinese, or any character: those beyond the
// Basic Multilingual Plane are mapped to their UTF-16 surrogate pair, as the format has it).
// Each distinct character gets a glyph number of its own; the font is not embedded.
inline std::string cjk_text_pdf(const std::vector<std::string>& lines) {
  auto hex = [](unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, value);
    return std::string(buf);
  };
  std::map<char32_t, unsigned> glyph;  // character -> glyph number
  std::string content = "BT /F1 12 Tf 72 720 Td 16 TL\n";
  for (const auto& line : lines) {
    content += "<";
    for (char32_t c : code_points(line)) {
      auto [it, added] = glyph.emplace(c, static_cast<unsigned>(glyph.size() + 1));
      content += hex(it->second, 4);
    }
    content += "> Tj T*\n";
  }
  content += "ET";
  std::string to_unicode = "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                           "/CMapName /Kovra-UCS def /CMapType 2 def\n"
                           "1 begincodespacerange <0000> <FFFF> endcodespacerange\n" +
                           std::to_string(glyph.size()) + " beginbfchar\n";
  for (auto [c, g] : glyph) {
    std::string utf16 = c < 0x10000 ? hex(c, 4) : hex(0xD800 + ((c - 0x10000) >> 10), 4) + hex(0xDC00 + ((c - 0x10000) & 0x3FF), 4);
    to_unicode += "<" + hex(g, 4) + "> <" + utf16 + ">\n";
  }
  to_unicode += "endbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end";
  return one_page_pdf(content, {
      "<< /Type /Font /Subtype /Type0 /BaseFont /KovraSong /Encoding /Identity-H /DescendantFonts [6 0 R] "
      "/ToUnicode 7 0 R >>",
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /KovraSong /CIDToGIDMap /Identity /DW 1000 "
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 8 0 R >>",
      stream_object("", to_unicode),
      "<< /Type /FontDescriptor /FontName /KovraSong /Flags 4 /FontBBox [0 -200 1000 900] /ItalicAngle 0 "
      "/Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >>",
  });
}

// One page of text in a font that is not embedded and names a predefined CJK CMap (`cmap`:
// UCS-2 codes to the CIDs of Adobe's `ordering` collection), without a ToUnicode map, as older
// Chinese, Korean and Japanese PDF writers made them: a reader needs that CMap and the
// collection's table of CIDs to Unicode to get the text back. `lines` are UTF-8, within the
// Basic Multilingual Plane.
inline std::string predefined_cmap_pdf(const std::string& cmap, const std::string& font, const std::string& ordering,
                                       int supplement, const std::vector<std::string>& lines) {
  std::string content = "BT /F1 12 Tf 72 720 Td 16 TL\n";
  for (const auto& line : lines) {
    content += "<";
    for (char32_t c : code_points(line)) {
      char unit[8];
      std::snprintf(unit, sizeof unit, "%04X", static_cast<unsigned>(c));
      content += unit;
    }
    content += "> Tj T*\n";
  }
  content += "ET";
  return one_page_pdf(content, {
      "<< /Type /Font /Subtype /Type0 /BaseFont /" + font + " /Encoding /" + cmap + " /DescendantFonts [6 0 R] >>",
      // CID 1 is the space in each Adobe collection: narrow, as in a real font (a full-width
      // space reads as a gap of several)
      "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /" + font + " /DW 1000 /W [1 [250]] /CIDSystemInfo << /Registry (Adobe) "
      "/Ordering (" + ordering + ") /Supplement " + std::to_string(supplement) + " >> /FontDescriptor 7 0 R >>",
      "<< /Type /FontDescriptor /FontName /" + font + " /Flags 4 /FontBBox [0 -200 1000 900] /ItalicAngle 0 "
      "/Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >>",
  });
}

// A page that is one 2x2 grey image: what a scanner produces, with no text layer.
inline std::string image_only_pdf() {
  std::string pixels = "\x20\x80\x80\x20";
  return assemble_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im1 5 0 R >> >> "
      "/Contents 4 0 R >>",
      stream_object("", "q 400 0 0 400 100 200 cm /Im1 Do Q"),
      stream_object("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8",
                    pixels),
  });
}

}  // namespace kovra::test
