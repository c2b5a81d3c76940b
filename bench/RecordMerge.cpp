// Merging duplicate folders on a large volume: 200,000 folders (or the count given as the first
// argument), one in ten sharing its location with the folder before it, the older of each pair
// holding two files; then the same volume where in addition 10% of the folders are empty and share
// one location (deleted folders whose start was lost). Prints the time of the build and of
// MergeDuplicateDirectories, and whether the tree is still sound afterwards.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Base/TextConvert.h"
#include "FoundFiles/RecordBuild.h"
#include "FoundFiles/RecordInvariants.h"
#include "FoundFiles/VolumeRecord.h"
#include "ScanSave/EngineSeams.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

uint32_t AddFolder(VolumeRecord& v, uint32_t parent, uint32_t n, uint64_t location, uint32_t created) {
  FileRecord r;
  InitFileRecord(r, parent, U16("folder" + std::to_string(n)), kKindExistingFolder);
  r.location = location;
  r.created = created;
  uint32_t id = AddRecord(v, r, true);
  if (!id) FreeFileRecord(&r);
  return id;
}

void AddFile(VolumeRecord& v, uint32_t parent, uint32_t n) {
  FileRecord r;
  InitFileRecord(r, parent, U16("file" + std::to_string(n) + ".dat"), kKindExistingFile);
  r.size = 1000 + n;
  if (!AddRecord(v, r, true)) FreeFileRecord(&r);
}

// Builds the volume, merges, checks; returns whether every pair was merged and the tree is sound.
bool Run(uint32_t folders, bool sharedGroup) {
  VolumeRecord volume{};
  AddRootAndLostFolders(volume);
  RebuildChildLists(volume, false);

  Clock::time_point start = Clock::now();
  std::vector<uint32_t> tops;
  uint32_t previous = 0;
  uint32_t pairs = 0;
  for (uint32_t i = 0; i < folders; ++i) {
    uint32_t parent = i < 1000 ? kRootFolderId : tops[i % 1000];
    bool duplicate = i % 10 == 9 && i >= 1000;
    bool shared = sharedGroup && i % 10 == 4;
    uint64_t location = duplicate ? FindFileRecord(volume, previous)->location
                        : shared  ? 42
                                  : 1000000 + uint64_t{i} * 8;
    uint32_t id = AddFolder(volume, parent, i, location, 1000 + i);
    if (i < 1000) tops.push_back(id);
    if (duplicate) {
      // The older of the pair holds the files; the merge hands them to the newer one.
      AddFile(volume, previous, 2 * i);
      AddFile(volume, previous, 2 * i + 1);
      ++pairs;
    }
    previous = id;
  }
  std::printf("%s: built %u folders (%u duplicate pairs), %u ids, in %.3f s\n",
              sharedGroup ? "with a shared location" : "pairs only", folders, pairs, volume.nextId,
              Seconds(start));

  start = Clock::now();
  MergeDuplicateDirectories(volume);
  double mergeSeconds = Seconds(start);

  uint32_t moved = 0;
  for (uint32_t id = 6; id < volume.nextId; ++id) {
    const FileRecord* r = FindFileRecord(volume, id);
    if (r && IsFolderRecord(*r) && GetRecordKind(*r) == kKindDeletedFolder && r->childCount == 2) ++moved;
  }
  std::vector<std::string> problems = CheckRecordInvariants(volume);
  std::printf("  MergeDuplicateDirectories: %.3f s, %u pairs merged, tree %s\n", mergeSeconds, moved,
              problems.empty() ? "sound" : problems.front().c_str());
  FreeVolumeRecords(volume);
  return problems.empty() && moved == pairs;
}

}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  const uint32_t folders = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 200000;
  bool ok = Run(folders, false);
  ok = Run(folders, true) && ok;
  return ok ? 0 : 1;
}
