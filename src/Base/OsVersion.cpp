#include "Base/OsVersion.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

#include "Base/TextConvert.h"

std::u16string GetOsVersionText() {
  struct utsname names {};
  unsigned major = 0, minor = 0;
  if (uname(&names) == 0) std::sscanf(names.release, "%u.%u", &major, &minor);
  const unsigned bits = sizeof(void*) == 8 ? 64 : 32;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%u.%u %u", major, minor, bits);
  return Utf8ToUtf16(buffer);
}
