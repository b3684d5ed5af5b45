// The machine identifier on macOS: the platform UUID that ioreg reports. Built only on Apple
// systems, in place of machine_id_posix.cpp.
#include "integrations/secret_store.h"

#include "core/process.h"

#include <chrono>
#include <string>

namespace kovra::integrations {

std::string machine_id_from_platform() {
  const auto result = process::run({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}, std::chrono::seconds(3));
  return result.started ? ioreg_platform_uuid(result.output) : "";
}

}  // namespace kovra::integrations
