/*
 * Clears the NTFS, FAT and exFAT rebuild notes before a scan and prints them afterwards, reading
 * each module's note list in turn: all NTFS lines first, then FAT, then exFAT.
 */
#include "ProbeRebuild.h"

#include <cstdio>

#include "Rebuild/NtfsRebuild.h"
#include "Rebuild/ExfatRebuiltVolumes.h"
#include "Rebuild/FatRebuild.h"

void ResetRebuildNotes() {
  ClearNtfsRebuildNotes();
  ClearFatRebuildNotes();
  ClearExfatRebuildNotes();
}

void PrintRebuildNotes() {
  for (const NtfsRebuildNote& n : NtfsRebuildNotes()) {
    std::printf("ntfs start=%llu spc=%u hits=%u first=%llu how=%s\n", static_cast<unsigned long long>(n.start), n.spc,
                n.hits, static_cast<unsigned long long>(n.first), NtfsRebuildHowName(n.how));
  }
  for (const FatRebuildNote& n : FatRebuildNotes()) {
    std::printf("fat start=%llu spc=%u table=", static_cast<unsigned long long>(n.dataStart), n.sectorsPerCluster);
    // Without a table, the word none takes the sector's place, so every FAT line still carries a
    // table field.
    if (n.hasTable) {
      std::printf("%llu", static_cast<unsigned long long>(n.tableSector));
    } else {
      std::printf("none");
    }
    std::printf(" groups=%u", n.groups);
    // The root field is added only for a nonzero rootStart, so zero never appears as a root.
    if (n.rootStart != 0) std::printf(" root=%llu", static_cast<unsigned long long>(n.rootStart));
    std::printf("\n");
  }
  for (const ExfatRebuildNote& n : ExfatRebuildNotes()) {
    std::printf("exfat heap=%llu spc=%u stage=%u how=%s summaries=%u\n", static_cast<unsigned long long>(n.heapStart),
                n.sectorsPerCluster, n.stage, ExfatRebuildHowName(n.how), n.summaries);
  }
}
