#include "Base/OsVersion.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

#include "Base/TextConvert.h"

namespace {

// Whether the running kernel is a 64-bit one; a 32-bit build can run on it, so the build's own
// pointer size alone does not tell.
bool IsKernel64(const char* machine) {
  if (sizeof(void*) == 8) return true;
  return std::strstr(machine, "64") != nullptr || std::strcmp(machine, "s390x") == 0;
}

}  // namespace

std::u16string GetOsVersionText() {
  struct utsname names {};
  unsigned major = 0, minor = 0;
  bool known = uname(&names) == 0;
  if (known) std::sscanf(names.release, "%u.%u", &major, &minor);
  const unsigned bits = known && IsKernel64(names.machine) ? 64 : sizeof(void*) == 8 ? 64 : 32;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%u.%u.%u", major, minor, bits);
  return Utf8ToUtf16(buffer);
}
