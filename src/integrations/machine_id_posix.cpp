// The machine identifier on POSIX systems: the systemd / D-Bus machine id, else the hardware
// address of the first network interface that has one.
#include "core/files.h"
#include "core/text.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace kovra::integrations {

using text::trim;

namespace {

std::string first_mac_address() {
  std::error_code ec;
  std::vector<std::filesystem::path> interfaces;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) interfaces.push_back(entry.path());
  std::sort(interfaces.begin(), interfaces.end());
  for (const auto& dir : interfaces) {
    auto text = read_file(dir / "address");
    if (!text) continue;
    std::string hex;
    for (char c : trim(*text))
      if (c != ':') hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (hex.size() == 12 && hex != "000000000000") return hex;
  }
  return "";
}

}  // namespace

std::string machine_id_from_platform() {
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto text = read_file(file)) {
      std::string id = trim(*text);
      if (!id.empty()) return id;
    }
  }
  return first_mac_address();
}

}  // namespace kovra::integrations
