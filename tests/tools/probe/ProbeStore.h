// The quick-scan road that `list` and `recover` share: the image's partitions (or the whole image
// when it holds one volume), QuickParseFileSys on each, and the found-file store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FoundFiles/FoundFileStore.h"

struct ProbeOptions {
  std::string image;
  std::string outDir;         // recover only
  int32_t part = -1;          // --part N (1-based); -1 = every partition
  bool deletedOnly = false;   // recover only
  uint32_t copyMode = 0;      // recover only (--mode N)
};

// Parses the arguments; false (usage printed) when they do not fit. withOutDir: `recover`.
bool ParseProbeOptions(const std::vector<std::string>& args, bool withOutDir, ProbeOptions& out);

// One found file or folder of the store, with its path below the volume's caption.
struct ProbeItem {
  uint32_t volumeIndex = 0;
  uint32_t id = 0;
  bool folder = false;
  bool deleted = false;
  uint64_t size = 0;
  std::vector<std::u16string> path;  // caption, folders..., name
};

// The volumes of the image that carry a file system (the whole image when it has no table).
bool FindVolumes(const std::string& path, VolumeList& volumes);
// Runs the road into `store` (set up here); false with a message when nothing could be parsed.
bool RunQuickScan(const ProbeOptions& options, FoundFileStore& store);
// One record met by WalkItems. The views hold until the visit returns.
struct ItemVisit {
  uint32_t volumeIndex;
  uint32_t id;
  const FileRecord& record;
  const std::vector<std::u16string_view>& names;  // caption, folders..., name
  std::string_view path;                          // "/caption/folders/.../name" in UTF-8
};
// Visits every record of every parsed volume except the roots, parents before children, under the
// store's read lock. The walk keeps one path that grows and shrinks with the depth, so a visit
// costs nothing for the folders above it.
void WalkItems(const FoundFileStore& store, const std::function<void(const ItemVisit&)>& visit);
// How many records WalkItems may visit at the most.
size_t CountItemSlots(const FoundFileStore& store);
// Every record of every parsed volume except the roots, parents before children.
std::vector<ProbeItem> CollectItems(const FoundFileStore& store);
// Copies the files among items into outDir/<volume caption>/<folders>/<name> (with deletedOnly
// only deleted ones), counting them; false when outDir cannot be made. Makes each file's volume
// current while it is copied.
bool CopyProbeItems(FoundFileStore& store, const std::vector<ProbeItem>& items, const std::string& outDir,
                    bool deletedOnly, uint32_t copyMode, uint32_t& written, uint32_t& failed);
// "/<caption>/<folders>/.../<name>" of an item.
std::string ProbeItemPath(const ProbeItem& item);
// Listing lines, one per item: <d|f> TAB <0|1 deleted> TAB <size> TAB /<caption>/.../<name>,
// written end to end into large blocks (no string per line, nothing moved as they grow) and
// printed in byte order.
class ListingLines {
 public:
  ListingLines() = default;
  ListingLines(const ListingLines&) = delete;
  ListingLines& operator=(const ListingLines&) = delete;
  ~ListingLines();
  // Room for `count` lines without moving the ones already added.
  void Reserve(size_t count) { lines_.reserve(count); }
  void Add(bool folder, bool deleted, uint64_t size, std::string_view path);
  void Add(const ItemVisit& item);
  void Add(const ProbeItem& item);
  // Prints the lines sorted, each ended by a newline, and forgets them.
  void PrintSorted();

 private:
  void FreeBlocks();

  std::vector<char*> blocks_;  // checked-heap blocks
  char* free_ = nullptr;  // the unused end of the last block
  size_t left_ = 0;
  std::vector<std::string_view> lines_;  // without their newline, which follows each in its block
};
// The configuration the quick-scan road needs (file-system parsing on).
void PrepareProbeConfig();
// Every item of the store by its listing path ("/CAPTION/folders/name") as (volume index, id);
// "/CAPTION" names a volume's root.
std::map<std::string, std::pair<uint32_t, uint32_t>> ItemsByPath(const FoundFileStore& store);
