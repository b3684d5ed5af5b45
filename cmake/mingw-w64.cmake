# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads flavour, which gives
# std::thread and std::mutex). scripts/build-windows passes this file and the dependency prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KOVRA_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KOVRA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KOVRA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KOVRA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KOVRA_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KOVRA_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries come from the MinGW sysroot and the dependency prefixes the build script names;
# programs (pkg-config, ninja) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KOVRA_MINGW_TRIPLE} ${KOVRA_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(PKG_CONFIG_EXECUTABLE ${KOVRA_MINGW_TRIPLE}-pkg-config CACHE FILEPATH "")

# One self-contained executable each: the C and C++ runtimes and winpthread linked in, so the
# release archive needs no DLL beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 10 and later: the APIs below that level are not used, and the headers then offer
# everything we call.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L)  # localtime_r and gmtime_r, as on POSIX

# The programs built here run under Wine on the build machine: CTest and the test discovery of
# GoogleTest start them through it.
find_program(KOVRA_WINE NAMES wine64 wine)
if(KOVRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KOVRA_WINE})
endif()
