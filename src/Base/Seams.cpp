#include "Base/Seams.h"

namespace {
// Zero-initialised before any constructor runs, so seams of every file can list themselves
// during static initialisation in whatever order it happens.
const SeamEntry* g_firstSeam = nullptr;
}  // namespace

SeamEntry::SeamEntry(const char* name, SeamSide side) : name_(name), side_(side), next_(g_firstSeam) {
  g_firstSeam = this;
}

std::vector<const SeamEntry*> ListSeams() {
  std::vector<const SeamEntry*> seams;
  for (const SeamEntry* s = g_firstSeam; s != nullptr; s = s->next_) seams.push_back(s);
  return seams;
}
