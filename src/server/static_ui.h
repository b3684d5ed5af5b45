// The web UI bundle (web/dist beside the executable): index.html, favicon.ico, assets/. Unknown
// paths answer index.html so the single-page UI resolves its own routes; a missing asset is 404.
// No file outside the bundle directory is ever served.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kovra::server {

std::filesystem::path static_ui_dir();
// Overrides the bundle directory (tests).
void set_static_ui_dir(std::filesystem::path dir);
// Content type by extension, with the registered overrides for scripts, styles, JSON, SVG, wasm.
std::string content_type_for(std::string_view filename);

}  // namespace kovra::server
