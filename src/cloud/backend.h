// The cloud service base URL, set once at start-up and read by every caller of the cloud.
#pragma once

#include <string>

namespace kovra::cloud {

// Keeps the URL without a trailing "/".
void set_backend_url(const std::string& url);
std::string backend_url();

}  // namespace kovra::cloud
