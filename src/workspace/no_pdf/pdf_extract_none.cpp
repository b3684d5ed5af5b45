// The extractors of a build without PDF libraries (the Windows build until they are built for
// it): every PDF counts as one that cannot be opened, so the caller reports it as such.
#include "workspace/pdf_cache.h"

namespace kovra::workspace {

Extraction extract_with_poppler(const fs::path&) {
  Extraction e;
  e.extractor = "poppler";
  return e;
}

Extraction extract_with_mupdf(const fs::path&) {
  Extraction e;
  e.extractor = "mupdf";
  return e;
}

}  // namespace kovra::workspace
