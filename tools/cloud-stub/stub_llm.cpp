#include "stub.h"

namespace stub {

void register_llm(httplib::Server&) {}

}  // namespace stub
