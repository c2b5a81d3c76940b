#include "Base/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Base/TextConvert.h"

void Trace(std::u16string_view text) {
  static const char* path = std::getenv("UNEARTH_TRACE");
  if (!path || !*path) return;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (FILE* f = std::fopen(path, "ae")) {
    std::string line = Utf16ToUtf8(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}
