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
