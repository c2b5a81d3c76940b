// The NTFS rebuild and the boot-sector search over mutated copies of the lost-volume disks
// (tests/fixtures/make-lost-volumes.sh): bit flips, bytes set to edge values, zeroed sectors and
// sectors copied over others, in boot sectors, partition tables, MFT records and index blocks. Each
// round classifies every sector as the deep scan does, reads the partition table, finds the volumes
// of the boot-sector and table hits, parses them and rebuilds NTFS volumes from the FILE and INDX
// hits, then checks that every rebuilt volume of known size keeps its files inside it. The
// sanitizer build makes any bad read fatal.
//
// A short run by default. UNEARTH_FUZZ_SECONDS=N goes on with rounds for N seconds (a long run by
// hand: ctest's time-out does not apply to the program run on its own), UNEARTH_FUZZ_SEED picks the
// mutations; the figures are printed at the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/AfterScan.h"
#include "ParseFileSystem/VolumeDispatch.h"
#include "Rebuild/NtfsRebuild.h"
#include "Carve/Scan/ScanPlan.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"
#include "support/FuzzLength.h"
#include "support/LostVolumeDisks.h"

namespace {

constexpr uint64_t kPieceBytes = 65536;
constexpr uint64_t kPieceSectors = kPieceBytes / 512;

// A disk image held as its non-zero 64 KiB pieces, with the pieces a round changed on top.
class MemoryImage {
 public:
  // Reads the file's data extents only (the images are sparse).
  bool Load(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      close(fd);
      return false;
    }
    size_ = static_cast<uint64_t>(st.st_size);
    std::vector<uint8_t> piece(kPieceBytes);
    for (off_t data = lseek(fd, 0, SEEK_DATA); data >= 0 && static_cast<uint64_t>(data) < size_;) {
      const off_t hole = lseek(fd, data, SEEK_HOLE);
      const uint64_t end = hole < 0 ? size_ : static_cast<uint64_t>(hole);
      for (uint64_t index = static_cast<uint64_t>(data) / kPieceBytes; index * kPieceBytes < end; ++index) {
        std::fill(piece.begin(), piece.end(), 0);
        if (pread(fd, piece.data(), kPieceBytes, static_cast<off_t>(index * kPieceBytes)) <= 0) break;
        if (std::any_of(piece.begin(), piece.end(), [](uint8_t b) { return b != 0; })) pristine_[index] = piece;
      }
      data = lseek(fd, static_cast<off_t>(end), SEEK_DATA);
    }
    close(fd);
    path_ = path;
    return size_ != 0;
  }
  const std::string& Path() const { return path_; }
  uint64_t Sectors() const { return size_ / 512; }

  // What pread would give: bytes at offset, short at the end.
  ssize_t Read(void* out, size_t bytes, uint64_t offset) const {
    if (offset >= size_) return 0;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(bytes, size_ - offset));
    auto* to = static_cast<uint8_t*>(out);
    for (size_t done = 0; done < count;) {
      const uint64_t index = (offset + done) / kPieceBytes;
      const size_t at = static_cast<size_t>((offset + done) % kPieceBytes);
      const size_t take = std::min(count - done, static_cast<size_t>(kPieceBytes) - at);
      const std::vector<uint8_t>* piece = Piece(index);
      if (piece) {
        std::memcpy(to + done, piece->data() + at, take);
      } else {
        std::memset(to + done, 0, take);
      }
      done += take;
    }
    return static_cast<ssize_t>(count);
  }

  // The sector of the round's copy, made writable.
  uint8_t* Sector(uint64_t lba) {
    const uint64_t index = lba / kPieceSectors;
    auto it = changed_.find(index);
    if (it == changed_.end()) {
      const std::vector<uint8_t>* piece = Piece(index);
      it = changed_.emplace(index, piece ? *piece : std::vector<uint8_t>(kPieceBytes, 0)).first;
    }
    return it->second.data() + (lba % kPieceSectors) * 512;
  }
  void Restore() { changed_.clear(); }

  // The first sectors of the non-zero pieces (the round's included), in order.
  std::vector<uint64_t> PieceStarts() const {
    std::vector<uint64_t> starts;
    for (const auto& [index, piece] : pristine_) starts.push_back(index * kPieceSectors);
    for (const auto& [index, piece] : changed_) {
      if (!pristine_.count(index)) starts.push_back(index * kPieceSectors);
    }
    std::sort(starts.begin(), starts.end());
    return starts;
  }

 private:
  const std::vector<uint8_t>* Piece(uint64_t index) const {
    if (auto it = changed_.find(index); it != changed_.end()) return &it->second;
    if (auto it = pristine_.find(index); it != pristine_.end()) return &it->second;
    return nullptr;
  }
  std::string path_;
  uint64_t size_ = 0;
  std::map<uint64_t, std::vector<uint8_t>> pristine_, changed_;
};

const MemoryImage* g_served = nullptr;  // the image the engine's reads see

ssize_t ServeImage(int, void* buffer, size_t bytes, uint64_t offset) { return g_served->Read(buffer, bytes, offset); }

// The hits of one round and what they own.
struct RoundHits {
  ScanHitList hits;
  std::deque<std::vector<uint8_t>> sectors;
  std::deque<MftHitSummary> summaries;
  ~RoundHits() {
    for (MftHitSummary& s : summaries) FreeMftHitSummary(s);
  }
};

// Every sector of the image classified as the deep scan's structure test does, with the extra data
// its hits carry.
void ClassifySectors(const MemoryImage& image, const DiskHandle& handle, RoundHits& out) {
  std::vector<uint8_t> piece(kPieceBytes);
  for (uint64_t first : image.PieceStarts()) {
    image.Read(piece.data(), kPieceBytes, first * 512);
    for (uint64_t i = 0; i < kPieceSectors; ++i) {
      const uint8_t* sector = piece.data() + i * 512;
      StructureCode code = kStructureNone;
      if (!MatchFsStructureSector(sector, first + i, code)) continue;
      ScanHit hit;
      hit.type = code;
      hit.start = first + i;
      if (code == kStructureFileRecord) {
        uint8_t record[1024];
        if (!ReadSectors(handle, record, hit.start, 2) || !ApplyMftFixups(record)) continue;
        MftHitSummary& summary = out.summaries.emplace_back();
        if (!FillMftHitSummary(summary, record)) continue;
        hit.extra = &summary;
      } else if (code == kStructureIndx) {
        uint8_t block[4096];
        ReadSectors(handle, block, hit.start, 8);
        uint32_t owner = 0;
        if (!GetIndxOwnerDir(block + sizeof block, block, owner)) continue;
        hit.size = owner;
      } else if (code != kStructureFatDir && code != kStructureGptHeader) {
        hit.extra = out.sectors.emplace_back(sector, sector + 512).data();
      }
      out.hits.push_back(hit);
    }
  }
}

// Runs the boot-sector search and the NTFS rebuild over the image as it stands; returns the number
// of volumes found, parsed or rebuilt.
uint32_t RunRound(const MemoryImage& image) {
  const std::u16string path = Utf8ToUtf16(image.Path());
  OwnedDiskHandle handle;
  if (!OpenImageFile(path, handle.Get())) return 0;
  ClearMftGroups();
  RoundHits round;
  ClassifySectors(image, handle.Get(), round);

  VolumeRecord disk;
  disk.deviceKind = kDeviceKindDisk;
  disk.devicePath = path;
  disk.sectorCount = disk.diskSectors = image.Sectors();
  VolumeList known;
  VolumeRecord whole = disk;
  whole.deviceKind = kDeviceKindRegion;
  known.push_back(whole);
  VolumeList table;
  GetDiskPartitions(disk, table, known);

  VolumeList out;
  FindPartitionsFromMbrHits(out, round.hits, handle.Get());
  FindPartitionsFromBootHits(out, round.hits, handle.Get());
  std::atomic<uint32_t> state{0};
  for (VolumeRecord& v : out) {
    v.devicePath = path;
    SetCurrentVolume(v);
    QuickParseFileSys(v, &state);
    MakeTableOwner(v);
  }
  VolumeRecord scanned = disk;
  SetCurrentVolume(scanned);
  DropHitsOnLiveStructures(round.hits);
  const uint32_t found = out.size();
  FindFileByFragFileSys(round.hits, handle.Get(), scanned, out);

  // A rebuilt volume of known size never holds a file whose data lies outside it.
  for (uint32_t v = found; v < out.size(); ++v) {
    const VolumeRecord& volume = out[v];
    if (volume.sectorCount == kUnknownSectorCount) continue;
    for (uint32_t id = 1; id < volume.nextId; ++id) {
      const FileRecord* r = FindFileRecord(volume, id);
      if (!r || IsFolderRecord(*r) || (r->flags & kFlagResident) || !r->extra) continue;
      FileExtentList extents;
      if (!RunsToExtents(r->extraBytes, extents, r->extra)) continue;
      ExtentsToSectors(extents, volume);
      for (const FileExtent& e : extents) {
        if (e.sparse) continue;
        EXPECT_GE(e.startSector, volume.startSector);
        EXPECT_LE(e.startSector + e.sectorCount, volume.startSector + volume.sectorCount);
      }
    }
  }
  const uint32_t volumes = out.size() + table.size();
  for (VolumeRecord& v : out) FreeVolumeRecords(v);
  FreeVolumeList(out);
  FreeVolumeList(table);
  ClearMftGroups();
  return volumes;
}

// The structure sectors of an image (boot sectors and tables, FILE records, index and directory
// sectors): where the mutations go.
std::vector<uint64_t> StructureSectors(const MemoryImage& image) {
  std::vector<uint64_t> out;
  std::vector<uint8_t> piece(kPieceBytes);
  for (uint64_t first : image.PieceStarts()) {
    image.Read(piece.data(), kPieceBytes, first * 512);
    for (uint64_t i = 0; i < kPieceSectors; ++i) {
      StructureCode code = kStructureNone;
      if (MatchFsStructureSector(piece.data() + i * 512, first + i, code)) out.push_back(first + i);
    }
  }
  return out;
}

void Mutate(MemoryImage& image, const std::vector<uint64_t>& targets, std::mt19937_64& random) {
  const uint32_t mutations = 1 + static_cast<uint32_t>(random() % 6);
  for (uint32_t m = 0; m < mutations; ++m) {
    // Mostly the structures; now and then any sector of the first MiB (tables, boot sectors).
    const uint64_t lba = random() % 8 == 0 ? random() % 2048 : targets[random() % targets.size()];
    switch (random() % 4) {
      case 0: {  // bit flips in the sector or the record behind it
        const uint32_t flips = 1 + static_cast<uint32_t>(random() % 8);
        for (uint32_t f = 0; f < flips; ++f) {
          const uint64_t bit = random() % (2 * 512 * 8);
          image.Sector(lba + bit / 4096)[(bit / 8) % 512] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
        break;
      }
      case 1: {  // fields set to edge values
        static const uint8_t edges[] = {0x00, 0xFF, 0x80, 0x7F, 0x01};
        const uint32_t bytes = 1 + static_cast<uint32_t>(random() % 4);
        const uint32_t at = static_cast<uint32_t>(random() % 512);
        for (uint32_t b = 0; b < bytes && at + b < 512; ++b) image.Sector(lba)[at + b] = edges[random() % 5];
        break;
      }
      case 2: {  // zeroed sectors
        const uint32_t count = 1 + static_cast<uint32_t>(random() % 8);
        for (uint32_t s = 0; s < count; ++s) std::memset(image.Sector(lba + s), 0, 512);
        break;
      }
      default: {  // another structure sector copied over this one
        const uint64_t from = targets[random() % targets.size()];
        std::vector<uint8_t> copy(image.Sector(from), image.Sector(from) + 512);
        std::memcpy(image.Sector(lba), copy.data(), 512);
        break;
      }
    }
  }
}

}  // namespace

TEST(LostVolumesFuzz, MutatedDisksAreSearchedAndRebuiltSafely) {
  ASSERT_TRUE(LostDisks::Get().Error().empty()) << LostDisks::Get().Error();
  ResetConfigStore();
  SetConfigLoaded(true);
  MatchCfgLine(u"Default-ParseFileSys:1", u"Standard", u"ParseFileSys:");
  const char* seedText = std::getenv("UNEARTH_FUZZ_SEED");
  const uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : 20240611u;
  std::mt19937_64 random(seed);

  std::vector<MemoryImage> images(4);
  std::vector<std::vector<uint64_t>> targets;
  const char* names[] = {"qf.img", "lost.img", "cut.img", "small.img"};
  for (size_t i = 0; i < images.size(); ++i) {
    ASSERT_TRUE(images[i].Load(LostDisks::Get().File(names[i]))) << names[i];
    targets.push_back(StructureSectors(images[i]));
    ASSERT_FALSE(targets.back().empty()) << names[i];
  }
  SetPieceReaderForTest(ServeImage);
  ClearNtfsRebuildNotes();
  // Each image once as it is, then mutated rounds.
  const FuzzLength length(3 * images.size() + 1, 3 * images.size() + 1);
  uint64_t rounds = 0, volumes = 0;
  for (; length.More(rounds); ++rounds) {
    const size_t which = rounds % images.size();
    MemoryImage& image = images[which];
    if (rounds >= images.size()) Mutate(image, targets[which], random);
    g_served = &image;
    volumes += RunRound(image);
    image.Restore();
    if (::testing::Test::HasFailure()) {
      ++rounds;
      break;
    }
  }
  SetPieceReaderForTest(nullptr);
  g_served = nullptr;
  ResetConfigStore();
  std::map<std::string, uint32_t> rebuilt;
  for (const NtfsRebuildNote& note : NtfsRebuildNotes()) ++rebuilt[NtfsRebuildHowName(note.how)];
  ClearNtfsRebuildNotes();
  std::printf("fuzz: seed %llu, %llu rounds, %llu volumes found, parsed or rebuilt; NTFS rebuilt:",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(rounds),
              static_cast<unsigned long long>(volumes));
  for (const auto& [how, count] : rebuilt) std::printf(" %s %u", how.c_str(), count);
  std::printf("\n");
}
