#include "stub.h"

namespace stub {

void register_market(httplib::Server&) {}

}  // namespace stub
