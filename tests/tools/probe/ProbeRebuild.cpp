#include "ProbeRebuild.h"

#include <cstdio>

#include "Carve/NtfsRebuild.h"
#include "ParseFileSystem/ParseFat/FatRebuild.h"

void ResetRebuildNotes() {
  ClearNtfsRebuildNotes();
  ClearFatRebuildNotes();
}

void PrintRebuildNotes() {
  for (const NtfsRebuildNote& n : NtfsRebuildNotes()) {
    std::printf("ntfs start=%llu spc=%u hits=%u first=%llu how=%s\n", static_cast<unsigned long long>(n.start), n.spc,
                n.hits, static_cast<unsigned long long>(n.first), NtfsRebuildHowName(n.how));
  }
  for (const FatRebuildNote& n : FatRebuildNotes()) {
    std::printf("fat start=%llu spc=%u table=", static_cast<unsigned long long>(n.dataStart), n.sectorsPerCluster);
    if (n.hasTable) {
      std::printf("%llu", static_cast<unsigned long long>(n.tableSector));
    } else {
      std::printf("none");
    }
    std::printf(" groups=%u\n", n.groups);
  }
}
