#include "stub.h"

namespace stub {

void register_release(httplib::Server&) {}

}  // namespace stub
