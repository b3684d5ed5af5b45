#include "archivist/turn_end.h"

namespace kovra::archivist {

void on_turn_end(const std::string&, const std::string&, const std::string&, const std::string&,
                 const std::string&, const std::string&, const std::string&, const Json&,
                 const std::string&, std::optional<int64_t>) noexcept {}

}  // namespace kovra::archivist
