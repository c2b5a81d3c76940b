#include "Base/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "Base/TextConvert.h"

namespace {

// Read on every call, so a test (or a debugger session) can switch tracing on and off while the
// process runs; when it is unset a trace costs one environment lookup.
const char* TracePath() {
  const char* path = std::getenv("UNEARTH_TRACE");
  return path && *path ? path : nullptr;
}

std::u16string Number(uint64_t value) { return U16(std::to_string(value)); }

}  // namespace

void Trace(std::u16string_view text) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const char* path = TracePath();
  if (!path) return;
  if (FILE* f = std::fopen(path, "ae")) {
    std::string line = Utf16ToUtf8(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

void TraceSourceLine(std::u16string_view message, std::u16string_view sourceFile, uint64_t line) {
  if (!TracePath()) return;
  std::u16string text(message);
  text += u"   ";
  text += sourceFile;
  text += u"   ";
  text += Number(line);
  Trace(text);
}

