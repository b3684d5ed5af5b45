# The libraries of the Windows build, under the target names the Linux build gets from its
# find modules, so that src/ links the same names on both. scripts/build-windows builds them
# into prefixes listed in KOVRA_WIN_DEPS (one per library; the headers prefix holds the
# header-only ones).
set(KOVRA_WIN_DEPS "" CACHE STRING "Dependency prefixes of the Windows build")

function(kovra_win_find out kind name)
  if(kind STREQUAL "lib")
    find_library(${out} ${name} PATHS ${KOVRA_WIN_DEPS} PATH_SUFFIXES lib NO_DEFAULT_PATH)
    if(NOT ${out})
      find_library(${out} ${name})
    endif()
  else()
    find_path(${out} ${name} PATHS ${KOVRA_WIN_DEPS} PATH_SUFFIXES include NO_DEFAULT_PATH)
    if(NOT ${out})
      find_path(${out} ${name})
    endif()
  endif()
  if(NOT ${out})
    message(FATAL_ERROR "${name} not found in KOVRA_WIN_DEPS; run scripts/build-windows")
  endif()
endfunction()

function(kovra_win_library target lib include)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  if(lib)
    kovra_win_find(${target}_LIB lib ${lib})
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${${target}_LIB})
  endif()
  kovra_win_find(${target}_INCLUDE include ${include})
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${${target}_INCLUDE})
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
endfunction()

find_package(Threads REQUIRED)

kovra_win_library(nlohmann_json::nlohmann_json "" nlohmann/json.hpp)
kovra_win_library(CLI11::CLI11 "" CLI/CLI.hpp)
kovra_win_library(fmt::fmt "" fmt/format.h)
set_property(TARGET fmt::fmt APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
kovra_win_library(spdlog::spdlog "" spdlog/spdlog.h fmt::fmt)
set_property(TARGET spdlog::spdlog APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SPDLOG_FMT_EXTERNAL)
kovra_win_library(Boost::headers "" boost/version.hpp)
kovra_win_library(ZLIB::ZLIB z zlib.h)
kovra_win_library(SQLite::SQLite3 sqlite3 sqlite3.h)
kovra_win_library(PkgConfig::PCRE2 pcre2-8 pcre2.h)
set_property(TARGET PkgConfig::PCRE2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS PCRE2_STATIC)
kovra_win_library(PkgConfig::UTF8PROC utf8proc utf8proc.h)
set_property(TARGET PkgConfig::UTF8PROC APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)
kovra_win_library(CURL::libcurl curl curl/curl.h ZLIB::ZLIB ws2_32 crypt32 secur32 bcrypt advapi32)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)

# OpenSSL for the IM integrations only (the Asio TLS stream, the secret store's cipher).
kovra_win_library(OpenSSL::Crypto crypto openssl/evp.h ws2_32 crypt32 user32 advapi32 bcrypt)
kovra_win_library(OpenSSL::SSL ssl openssl/ssl.h OpenSSL::Crypto)

# Hashes, HMAC and random bytes come from Windows' own BCrypt (core/crypto_win.cpp).
add_library(kovra::crypto INTERFACE IMPORTED GLOBAL)
set_property(TARGET kovra::crypto PROPERTY INTERFACE_LINK_LIBRARIES bcrypt)

# Asio's sockets, the registry, process listing.
link_libraries(ws2_32 mswsock iphlpapi advapi32 shell32)

if(KOVRA_BUILD_TESTS)
  kovra_win_library(GTest::gtest gtest gtest/gtest.h Threads::Threads)
  kovra_win_library(GTest::gtest_main gtest_main gtest/gtest.h GTest::gtest)
  kovra_win_library(GTest::gmock gmock gmock/gmock.h GTest::gtest)
endif()

# poppler-cpp for the PDF helper: static poppler over FreeType and zlib, with the small iconv of
# tools/win-iconv for its UTF-8 and UTF-16 conversions.
kovra_win_find(KOVRA_WIN_POPPLER lib poppler)
kovra_win_find(KOVRA_WIN_FREETYPE lib freetype)
kovra_win_find(KOVRA_WIN_ICONV lib iconv)
kovra_win_library(PkgConfig::POPPLER_CPP poppler-cpp poppler/cpp/poppler-document.h
  ${KOVRA_WIN_POPPLER} ${KOVRA_WIN_FREETYPE} ${KOVRA_WIN_ICONV} ZLIB::ZLIB)
# poppler's data files (share/poppler of poppler-data), copied beside the PDF helper.
set(KOVRA_WIN_POPPLER_DATA "")
foreach(prefix ${KOVRA_WIN_DEPS})
  if(EXISTS ${prefix}/share/poppler/cMap)
    set(KOVRA_WIN_POPPLER_DATA ${prefix}/share/poppler)
  endif()
endforeach()
