// unearth-probe list IMAGE_OR_DEVICE [--part N]
//
// Runs the quick-scan road (partitions, QuickParseFileSys, the found-file store) and prints every
// found file and folder, one line each, sorted:
//   <d|f> TAB <0|1 deleted> TAB <size> TAB /<volume caption>/<folder>/.../<name>
// Folders print size 0. An image without a partition table is read as one volume. --part N takes
// only the N-th file-system partition (1-based). Folders left without files are pruned by the
// store, as the results pages show them. When the image ends before its volumes do, a line on the
// standard error tells how many MiB are missing.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/VolumeDispatch.h"
#include "Probe.h"
#include "ProbeStore.h"

namespace {

constexpr uint16_t kListingBlockTag = 9301;

void Usage(bool withOutDir) {
  if (withOutDir) {
    std::fprintf(stderr, "usage: unearth-probe recover IMAGE_OR_DEVICE OUTDIR|--out OUTDIR [--deleted-only] "
                         "[--part N] [--mode 0|1|2]\n");
  } else {
    std::fprintf(stderr, "usage: unearth-probe list IMAGE_OR_DEVICE [--part N]\n");
  }
}

}  // namespace

// The volumes of the image that carry a file system.
bool FindVolumes(const std::string& path, VolumeList& volumes) {
  OwnedDiskHandle image;
  if (!OpenImageFile(Utf8ToUtf16(path), image.Get())) {
    PrintOpenFailure(path);
    return false;
  }
  const uint64_t sectors = GetDeviceSize(image.Get()) / kSectorSize;
  VolumeRecord disk;
  disk.deviceKind = kDeviceKindDisk;
  disk.name = Utf8ToUtf16(path);
  disk.diskModel = disk.name;
  disk.devicePath = disk.name;
  disk.sectorCount = sectors;
  disk.diskSectors = sectors;

  if (FindFileSystemVolumes(disk, volumes)) {
    if (const uint64_t missing = MostCutShortSectors(volumes)) {
      std::fprintf(stderr, "unearth-probe: the image is cut short: %llu MiB of its volumes are missing\n",
                   static_cast<unsigned long long>(CutShortMiB(missing)));
    }
    return true;
  }
  std::fprintf(stderr, "unearth-probe: no file system found in %s\n", path.c_str());
  return false;
}

bool ParseProbeOptions(const std::vector<std::string>& args, bool withOutDir, ProbeOptions& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--part" && hasValue) {
      // Partitions count from 1; without --part every one is taken.
      char* end = nullptr;
      const long n = std::strtol(args[++i].c_str(), &end, 10);
      if (end == args[i].c_str() || *end != '\0' || n < 1 || n > INT32_MAX) {
        Usage(withOutDir);
        return false;
      }
      out.part = static_cast<int32_t>(n);
    } else if (withOutDir && a == "--out" && hasValue) {
      out.outDir = args[++i];
    } else if (withOutDir && a == "--mode" && hasValue) {
      out.copyMode = static_cast<uint32_t>(std::atoi(args[++i].c_str()));
    } else if (withOutDir && a == "--deleted-only") {
      out.deletedOnly = true;
    } else if (out.image.empty()) {
      out.image = a;
    } else if (withOutDir && out.outDir.empty()) {
      out.outDir = a;
    } else {
      Usage(withOutDir);
      return false;
    }
  }
  if (out.image.empty() || (withOutDir && out.outDir.empty()) || out.part == 0 || out.copyMode > 2) {
    Usage(withOutDir);
    return false;
  }
  return true;
}

void PrepareProbeConfig() {
  SetConfigLoaded(true);
  MatchCfgLine(u"Default-ParseFileSys:1", u"Standard", u"ParseFileSys:");
  MatchCfgLine(u"Default-ShowAllFile:1", u"Standard", u"ShowAllFile:");
}

std::string ProbeItemPath(const ProbeItem& item) {
  std::string path;
  for (const std::u16string& part : item.path) {
    path += '/';
    path += Utf16ToUtf8(part);
  }
  return path;
}

ListingLines::~ListingLines() { FreeBlocks(); }

void ListingLines::FreeBlocks() {
  for (char* block : blocks_) FreeMem(block);
  blocks_.clear();
  free_ = nullptr;
  left_ = 0;
}

void ListingLines::Add(bool folder, bool deleted, uint64_t size, std::string_view path) {
  // Large blocks written from the start: huge pages spare most of their page faults.
  constexpr size_t kBlockBytes = size_t{8} << 20;
  constexpr size_t kFixedBytes = 6 + 20;  // flags, tabs, newline and the widest size
  const size_t most = kFixedBytes + path.size();
  if (most > left_) {
    left_ = std::max(kBlockBytes, most);
    blocks_.push_back(static_cast<char*>(AllocMemHugePages(static_cast<uint32_t>(left_), kListingBlockTag)));
    free_ = blocks_.back();
  }
  char* p = free_;
  *p++ = folder ? 'd' : 'f';
  *p++ = '\t';
  *p++ = deleted ? '1' : '0';
  *p++ = '\t';
  p = std::to_chars(p, p + 20, size).ptr;
  *p++ = '\t';
  p = std::copy(path.begin(), path.end(), p);
  lines_.emplace_back(free_, static_cast<size_t>(p - free_));
  *p++ = '\n';
  left_ -= static_cast<size_t>(p - free_);
  free_ = p;
}

void ListingLines::Add(const ItemVisit& item) {
  const bool folder = IsFolderRecord(item.record);
  Add(folder, !IsExistingRecord(item.record), folder ? 0 : item.record.size, item.path);
}

void ListingLines::Add(const ProbeItem& item) { Add(item.folder, item.deleted, item.size, ProbeItemPath(item)); }

void ListingLines::PrintSorted() {
  std::sort(lines_.begin(), lines_.end());
  // Written in large pieces: one stdio call per line costs more than the sort.
  std::string out;
  out.reserve(1 << 20);
  for (const std::string_view line : lines_) {
    out.append(line.data(), line.size() + 1);
    if (out.size() >= (1 << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  lines_.clear();
  lines_.shrink_to_fit();
  FreeBlocks();
}

bool RunQuickScan(const ProbeOptions& options, FoundFileStore& store) {
  PrepareProbeConfig();
  VolumeList volumes;
  if (!FindVolumes(options.image, volumes)) return false;
  if (options.part > 0) {
    if (static_cast<uint32_t>(options.part) > volumes.size()) {
      std::fprintf(stderr, "unearth-probe: there is no file-system partition %d\n", options.part);
      return false;
    }
    VolumeList chosen;
    chosen.push_back(volumes[static_cast<uint32_t>(options.part - 1)]);
    volumes = std::move(chosen);
  }
  RebuildFileStore(store, nullptr, false);
  uint32_t parsed = 0;
  for (VolumeRecord& volume : volumes) {
    SetCurrentVolume(volume);
    std::atomic<uint32_t> state{0};
    const uint32_t ok = QuickParseFileSys(volume, &state);
    // The parse built the table in place: this copy owns it.
    MakeTableOwner(volume);
    if (!ok) {
      std::fprintf(stderr, "unearth-probe: the volume at sector %llu could not be parsed\n",
                   static_cast<unsigned long long>(volume.startSector));
      FreeVolumeRecords(volume);
      continue;
    }
    // The store takes the table over (or releases it when no file is left).
    if (AddVolumeToStore(volume, store, nullptr, false)) ++parsed;
  }
  if (parsed == 0) std::fprintf(stderr, "unearth-probe: no volume was parsed\n");
  return parsed != 0;
}

void WalkItems(const FoundFileStore& store, const std::function<void(const ItemVisit&)>& visit) {
  StoreReadLock lock(store.StoreLock);
  struct Frame {
    uint32_t id;
    uint32_t depth;  // 0 for the root
  };
  std::vector<Frame> stack;
  std::vector<bool> seen;
  // The names and the UTF-8 path of the record being visited; pathEnds[k] is where the path of
  // its ancestor at depth k ends.
  std::vector<std::u16string_view> names;
  std::string path;
  std::vector<size_t> pathEnds;
  // The carved-file volume (3) first: empty after a quick scan, filled by a deep scan.
  for (uint32_t index = kCarvedVolumeIndex; index < store.volumeCount; ++index) {
    const VolumeRecord* volume = StoreVolume(store, index);
    const FileRecord* root = volume ? FindFileRecord(*volume, kRootFolderId) : nullptr;
    if (!root) continue;
    // Depth first from the root, parents before children; every record is visited once. A record
    // popped at depth d has its ancestors at names[0..d-1]: everything visited since its parent
    // lies deeper than d.
    seen.assign(volume->nextId + 1, false);
    stack.push_back({kRootFolderId, 0});
    seen[kRootFolderId] = true;
    while (!stack.empty()) {
      const Frame frame = stack.back();
      stack.pop_back();
      const FileRecord* r = FindFileRecord(*volume, frame.id);
      if (!r) continue;
      names.resize(frame.depth);
      pathEnds.resize(frame.depth);
      path.resize(frame.depth == 0 ? 0 : pathEnds.back());
      names.push_back(RecordName(*r));
      path += '/';
      path += Utf16ToUtf8(names.back());
      pathEnds.push_back(path.size());
      if (frame.id != kRootFolderId) visit(ItemVisit{index, frame.id, *r, names, path});
      for (uint32_t i = r->childCount; i-- > 0;) {
        const uint32_t child = r->children[i];
        if (child >= seen.size() || seen[child]) continue;
        if (!FindFileRecord(*volume, child)) continue;
        seen[child] = true;
        stack.push_back({child, frame.depth + 1});
      }
    }
  }
}

size_t CountItemSlots(const FoundFileStore& store) {
  StoreReadLock lock(store.StoreLock);
  size_t count = 0;
  for (uint32_t index = kCarvedVolumeIndex; index < store.volumeCount; ++index) {
    if (const VolumeRecord* volume = StoreVolume(store, index)) count += volume->nextId;
  }
  return count;
}

std::vector<ProbeItem> CollectItems(const FoundFileStore& store) {
  std::vector<ProbeItem> items;
  WalkItems(store, [&](const ItemVisit& v) {
    ProbeItem& item = items.emplace_back();
    item.volumeIndex = v.volumeIndex;
    item.id = v.id;
    item.folder = IsFolderRecord(v.record);
    item.deleted = !IsExistingRecord(v.record);
    item.size = item.folder ? 0 : v.record.size;
    item.path.assign(v.names.begin(), v.names.end());
  });
  return items;
}

int ProbeList(const ProbeArgs& args) {
  ProbeOptions options;
  if (!ParseProbeOptions(args, false, options)) return 2;
  FoundFileStore store;
  if (!RunQuickScan(options, store)) return 1;
  ListingLines lines;
  lines.Reserve(CountItemSlots(store));
  WalkItems(store, [&](const ItemVisit& item) { lines.Add(item); });
  ClearFileStore(store);
  lines.PrintSorted();
  return 0;
}
