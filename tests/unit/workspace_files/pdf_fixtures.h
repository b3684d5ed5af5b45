// Small PDF files written byte by byte for tests and benchmarks: a text PDF (Helvetica text on
// each page) and an image-only PDF (a scanned page: one grey image, no text at all).
#pragma once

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
