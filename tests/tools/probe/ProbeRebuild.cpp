#include "ProbeRebuild.h"

#include <cstdio>

#include "Carve/NtfsRebuild.h"

void ResetRebuildNotes() { ClearNtfsRebuildNotes(); }

void PrintRebuildNotes() {
  for (const NtfsRebuildNote& n : NtfsRebuildNotes()) {
    std::printf("ntfs start=%llu spc=%u hits=%u first=%llu how=%s\n", static_cast<unsigned long long>(n.start), n.spc,
                n.hits, static_cast<unsigned long long>(n.first), NtfsRebuildHowName(n.how));
  }
}
