// setenv and unsetenv for the tests built for Windows, which set variables the POSIX way.
// Forced into every test source of the Windows build (tests/CMakeLists.txt). The tests give
// the code a home folder through HOME; the Windows build takes it from KOVRA_HOME (or the
// user profile), so HOME is mirrored there.
#pragma once

#include <stdlib.h>

#include <string.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  if (strcmp(name, "HOME") == 0) _putenv_s("KOVRA_HOME", value);
  return _putenv_s(name, value);
}

inline int unsetenv(const char* name) {
  if (strcmp(name, "HOME") == 0) _putenv_s("KOVRA_HOME", "");
  return _putenv_s(name, "");
}

// A folder's `path().c_str()` is UTF-16 on Windows: the variable is set through the wide
// environment (names are ASCII).
inline int setenv(const char* name, const wchar_t* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  wchar_t wide_name[128] = {};
  for (size_t i = 0; name[i] && i + 1 < sizeof wide_name / sizeof *wide_name; ++i) wide_name[i] = name[i];
  if (strcmp(name, "HOME") == 0) _wputenv_s(L"KOVRA_HOME", value);
  return _wputenv_s(wide_name, value);
}
