// The machine identifier on Windows: the MachineGuid the system writes at installation, read
// from the 64-bit registry view (a 32-bit view would be redirected to another key), else the
// hardware address of the first network adapter that has one.
#include "integrations/secret_store.h"

#include "core/text.h"
#include "core/win32.h"

// the adapter list is declared only after the socket headers
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kovra::integrations {

namespace {

std::string registry_machine_guid() {
  wchar_t value[128];
  DWORD size = sizeof(value);
  LSTATUS rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                              RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size);
  if (rc != ERROR_SUCCESS) return "";
  return text::trim(win32::narrow(value));
}

std::string first_mac_address() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // the list may grow between the two calls; a few tries settle it
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return "";
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->PhysicalAddressLength != 6) continue;
    std::string hex;
    for (ULONG i = 0; i < 6; ++i) {
      char two[3];
      std::snprintf(two, sizeof(two), "%02x", a->PhysicalAddress[i]);
      hex += two;
    }
    if (hex != "000000000000") return hex;
  }
  return "";
}

}  // namespace

std::string machine_id_from_platform() {
  std::string id = registry_machine_guid();
  return id.empty() ? first_mac_address() : id;
}

}  // namespace kovra::integrations
