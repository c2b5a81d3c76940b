// Helpers of the exFAT parser tests: fixture volumes (mkfs.exfat, then ExfatWriter) built once per
// build folder into the shared fixture cache, opening an image as a volume record, listing a parsed
// volume by path, reading a record through its extents, and fls's and icat's view.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Base/TextConvert.h"
#include "DiskAccess/SectorIo.h"
#include "ExfatWriter.h"
#include "FoundFiles/RecordBuild.h"
#include "FoundFiles/VolumeRecord.h"
#include "ParseFileSystem/ParseExfat/ExfatBoot.h"
#include "ParseFileSystem/ParseExfat/ExfatParse.h"
#include "support/CrashTestFiles.h"
#include "support/FixtureCache.h"
#include "support/ParsedVolume.h"

#ifndef UNEARTH_EXFAT_FIXTURE_RECIPE
#error "the build passes the digest of the exFAT fixture recipe (UNEARTH_EXFAT_FIXTURE_RECIPE)"
#endif

namespace exfat_test {

inline std::string RunCommand(const std::string& command) { return RunShellCommand(command); }

// Distinct text in every cluster, so a wrongly mapped cluster changes the bytes read.
inline std::vector<uint8_t> Content(const std::string& tag, size_t size) {
  std::string text;
  for (size_t line = 0; text.size() < size; ++line) text += tag + " line " + std::to_string(line) + "\n";
  text.resize(size);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The long name of 255 units (17 full name entries).
inline std::u16string Name255() {
  std::u16string name;
  for (int i = 0; name.size() < 255; ++i) name += u"Long name part " + Utf8ToUtf16(std::to_string(i)) + u" ";
  name.resize(251);
  return name + u".txt";
}

// A name of 255 units that are not ASCII (more than 255 bytes of UTF-8).
inline std::u16string NonAsciiName255() {
  std::u16string name;
  while (name.size() < 251) name += u"Très long nom réservé ";
  name.resize(251);
  return name + u".txt";
}

class ExfatFixtures {
 public:
  static const ExfatFixtures& Get() {
    static ExfatFixtures fixtures;
    return fixtures;
  }
  const std::string& Error() const { return error_; }
  // A fixture volume of the shared set: read it, never change it.
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  // A path in this process's own temporary folder, for copies a test changes and files it makes.
  std::string Scratch(const std::string& name) const { return (scratch_.Path() / name).string(); }
  // Path (from the root, '/'-joined) -> bytes, for every file written, deleted ones included.
  const std::map<std::u16string, std::vector<uint8_t>>& Files() const { return files_; }
  // exfat-reuse.img: the deleted files whose second cluster a live file took since, and the live
  // files (path -> bytes).
  const std::vector<std::u16string>& ReusedDeletedFiles() const { return reusedDeleted_; }
  const std::map<std::u16string, std::vector<uint8_t>>& ReuseLiveFiles() const { return reuseLive_; }
  // exfat-badset.img: the files whose entry sets are intact (path -> bytes).
  const std::map<std::u16string, std::vector<uint8_t>>& BadSetIntactFiles() const { return badSetIntact_; }
  // The same for exfat-long.img, whose root starts with a set of 19 entries.
  const std::map<std::u16string, std::vector<uint8_t>>& LongRootFiles() const { return longRootFiles_; }
  // exfat4k.img: the tree of exfat.img (Files()) on a volume of 4096-byte sectors, which mkfs.exfat
  // makes only on a device of that sector size (a loop device); empty when the machine has none.
  const std::string& Sectors4kProblem() const { return problem4k_; }

  // Bumped when what the volumes hold changes through code outside the files whose digest the
  // build passes (UNEARTH_EXFAT_FIXTURE_RECIPE: this file, ExfatWriter.h, FixtureCache.h), such as
  // the text conversions the names go through.
  static constexpr int kRecipeVersion = 1;

 private:
  // The shared set when it is there; else this process writes it (mkfs.exfat's version is part of
  // the key), then reads the file lists back from it like every other process.
  ExfatFixtures() {
    const std::string key = "exfat fixtures " + std::to_string(kRecipeVersion) + " " + UNEARTH_EXFAT_FIXTURE_RECIPE +
                            "\n" + FixtureKeyOfTools({"PATH=$PATH:/usr/sbin:/sbin mkfs.exfat -V"});
    const SharedFixture set = SharedFixtureDir("exfat", key, [this](const std::string& dir) { return Write(dir); });
    if (!set.error.empty()) {
      error_ = set.error;
      return;
    }
    dir_ = set.dir;
    if (!LoadLists()) error_ = "the exFAT fixture set " + dir_ + " has no readable " + kLists;
  }

  std::string Write(const std::string& dir) {
    dir_ = dir;
    if (!MakeVolume("exfat.img", "64M", "EXVOL") || !MakeVolume("exfat800.img", "32M", "MANY") ||
        !MakeVolume("exfat-long.img", "32M", "LONG") || !MakeVolume("exfat-reuse.img", "32M", "REUSE") ||
        !MakeVolume("exfat-badset.img", "32M", "BADSET"))
      return error_;
    try {
      WriteMain("exfat.img");
      if (MakeVolume4k("exfat4k.img", "64M", "EX4K")) WriteMain("exfat4k.img");
      WriteMany();
      WriteLongRoot();
      WriteReuse();
      WriteBadSets();
    } catch (const std::exception& e) {
      return std::string("exFAT fixture writer: ") + e.what();
    }
    if (!SaveLists()) return std::string("cannot write ") + kLists;
    return {};
  }

  // The file lists the writer made, kept beside the volumes: per list its name and entry count,
  // then per entry the lengths of the path (UTF-8) and of the bytes, the path and the bytes.
  static constexpr const char* kLists = "lists.bin";
  using FileMap = std::map<std::u16string, std::vector<uint8_t>>;
  std::vector<std::pair<std::string, FileMap*>> Lists() {
    return {{"files", &files_}, {"longroot", &longRootFiles_}, {"badset", &badSetIntact_}, {"reuse", &reuseLive_}};
  }
  bool SaveLists() {
    std::ofstream out(File(kLists), std::ios::binary);
    out << problem4k_.size() << '\n' << problem4k_ << reusedDeleted_.size() << '\n';
    for (const std::u16string& path : reusedDeleted_) out << Utf16ToUtf8(path) << '\n';
    for (const auto& [name, map] : Lists()) {
      out << name << ' ' << map->size() << '\n';
      for (const auto& [path, bytes] : *map) {
        const std::string utf8 = Utf16ToUtf8(path);
        out << utf8.size() << ' ' << bytes.size() << '\n' << utf8;
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      }
    }
    return static_cast<bool>(out.flush());
  }
  bool LoadLists() {
    std::ifstream in(File(kLists), std::ios::binary);
    size_t size = 0, count = 0;
    if (!(in >> size) || in.get() != '\n') return false;
    problem4k_.resize(size);
    if (!in.read(problem4k_.data(), static_cast<std::streamsize>(size)) || !(in >> count) || in.get() != '\n')
      return false;
    reusedDeleted_.clear();
    for (std::string line; reusedDeleted_.size() < count;) {
      if (!std::getline(in, line)) return false;
      reusedDeleted_.push_back(Utf8ToUtf16(line));
    }
    for (const auto& [name, map] : Lists()) {
      std::string tag;
      if (!(in >> tag >> count) || tag != name || in.get() != '\n') return false;
      map->clear();
      for (size_t i = 0; i < count; ++i) {
        size_t pathSize = 0, byteCount = 0;
        if (!(in >> pathSize >> byteCount) || in.get() != '\n') return false;
        std::string utf8(pathSize, '\0');
        std::vector<uint8_t> bytes(byteCount);
        if (!in.read(utf8.data(), static_cast<std::streamsize>(pathSize)) ||
            !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(byteCount)))
          return false;
        (*map)[Utf8ToUtf16(utf8)] = std::move(bytes);
      }
    }
    return true;
  }

  bool MakeVolume(const std::string& name, const std::string& size, const std::string& label) {
    const std::string image = File(name);
    const std::string command = "truncate -s " + size + " '" + image +
                                "' && PATH=$PATH:/usr/sbin:/sbin mkfs.exfat -c 4096 -L " + label + " '" + image +
                                "' > '" + dir_ + "/mkfs.log' 2>&1";
    if (std::system(command.c_str()) != 0) {
      error_ = "mkfs.exfat failed (scripts/install-deps installs exfatprogs): " + RunCommand("cat '" + dir_ + "/mkfs.log'");
      return false;
    }
    return true;
  }

  // mkfs.exfat on a loop device of 4096-byte sectors over the image (root and loop devices needed).
  bool MakeVolume4k(const std::string& name, const std::string& size, const std::string& label) {
    const std::string image = File(name);
    const std::string command =
        "truncate -s " + size + " '" + image + "' && LOOP=$(losetup -f --show --sector-size 4096 '" + image +
        "' 2>/dev/null) && { PATH=$PATH:/usr/sbin:/sbin mkfs.exfat -c 4096 -L " + label + " \"$LOOP\" > '" + dir_ +
        "/mkfs4k.log' 2>&1; rc=$?; losetup -d \"$LOOP\"; [ $rc -eq 0 ]; }";
    if (std::system(command.c_str()) != 0) {
      problem4k_ = "no volume of 4096-byte sectors (needs root and loop devices): " +
                   RunCommand("cat '" + dir_ + "/mkfs4k.log' 2>/dev/null");
      return false;
    }
    return true;
  }

  void Add(ExfatWriter& w, ExfatWriter::DirId dir, const std::u16string& prefix, const std::u16string& name,
           size_t size, ExfatWriter::Layout layout, ExfatWriter::SetPos* pos = nullptr) {
    AddTo(files_, w, dir, prefix, name, size, layout, pos);
  }
  static void AddTo(std::map<std::u16string, std::vector<uint8_t>>& files, ExfatWriter& w, ExfatWriter::DirId dir,
                    const std::u16string& prefix, const std::u16string& name, size_t size, ExfatWriter::Layout layout,
                    ExfatWriter::SetPos* pos = nullptr) {
    const std::vector<uint8_t> data = Content(Utf16ToUtf8(name), size);
    const ExfatWriter::SetPos p = w.AddFile(dir, name, data, layout);
    files[prefix + name] = data;
    if (pos) *pos = p;
  }

  // Deleted files between live ones, one contiguous and one FAT-chained, whose second clusters
  // live files took after the deletion.
  void WriteReuse() {
    using L = ExfatWriter::Layout;
    ExfatWriter w;
    if (!w.Load(File("exfat-reuse.img"))) throw std::runtime_error("cannot load exfat-reuse.img");
    const uint32_t cluster = w.ClusterBytes();
    ExfatWriter::SetPos contiguous, chained;
    AddTo(reuseLive_, w, w.Root(), u"", u"before.txt", 3000, L::kContiguous);
    contiguous = w.AddFile(w.Root(), u"gone contiguous.bin", Content("gone contiguous", 5 * cluster - 100));
    AddTo(reuseLive_, w, w.Root(), u"", u"between.txt", 3000, L::kContiguous);
    chained = w.AddFile(w.Root(), u"gone chained.bin", Content("gone chained", 5 * cluster - 100), L::kFatChain);
    AddTo(reuseLive_, w, w.Root(), u"", u"after.txt", 3000, L::kContiguous);
    w.Delete(contiguous);
    w.Delete(chained);
    const std::vector<uint8_t> a = Content("newer one", 1000);
    const std::vector<uint8_t> b = Content("newer two", 1000);
    w.AddFileAtCluster(w.Root(), u"newer one.txt", a, contiguous.clusters.at(1));
    w.AddFileAtCluster(w.Root(), u"newer two.txt", b, chained.clusters.at(1));
    reuseLive_[u"newer one.txt"] = a;
    reuseLive_[u"newer two.txt"] = b;
    reusedDeleted_ = {u"gone contiguous.bin", u"gone chained.bin"};
    if (!w.Save()) throw std::runtime_error("cannot save exfat-reuse.img");
  }

  // Twenty files in the root; the first set's Stream Extension is zeroed (an end mark where none
  // belongs) and the eleventh set is noise.
  void WriteBadSets() {
    ExfatWriter w;
    if (!w.Load(File("exfat-badset.img"))) throw std::runtime_error("cannot load exfat-badset.img");
    std::vector<ExfatWriter::SetPos> sets;
    for (int i = 0; i < 20; ++i) {
      const std::string name = "file" + std::to_string(i) + ".txt";
      ExfatWriter::SetPos pos;
      AddTo(badSetIntact_, w, w.Root(), u"", Utf8ToUtf16(name), 1500, ExfatWriter::Layout::kContiguous, &pos);
      sets.push_back(pos);
    }
    w.Entry(w.Root(), sets[0].firstEntry + 1)[0] = 0x00;
    uint32_t noise = 0x9E3779B9;
    for (uint32_t k = 0; k < sets[10].entryCount; ++k) {
      uint8_t* e = w.Entry(w.Root(), sets[10].firstEntry + k);
      for (int b = 0; b < 32; ++b) {
        noise = noise * 1664525 + 1013904223;
        e[b] = static_cast<uint8_t>((noise >> 24) | 1);
      }
    }
    badSetIntact_.erase(u"file0.txt");
    badSetIntact_.erase(u"file10.txt");
    if (!w.Save()) throw std::runtime_error("cannot save exfat-badset.img");
  }

  void WriteLongRoot() {
    using L = ExfatWriter::Layout;
    ExfatWriter w;
    if (!w.Load(File("exfat-long.img"))) throw std::runtime_error("cannot load exfat-long.img");
    ExfatWriter::SetPos gone;
    AddTo(longRootFiles_, w, w.Root(), u"", Name255(), 5000, L::kContiguous);
    AddTo(longRootFiles_, w, w.Root(), u"", NonAsciiName255(), 7000, L::kFatChain, &gone);
    AddTo(longRootFiles_, w, w.Root(), u"", u"after.txt", 300, L::kContiguous);
    w.Delete(gone);
    if (!w.Save()) throw std::runtime_error("cannot save exfat-long.img");
  }

  void WriteMain(const std::string& name) {
    using L = ExfatWriter::Layout;
    ExfatWriter w;
    if (!w.Load(File(name))) throw std::runtime_error("cannot load " + name);
    const auto root = w.Root();
    Add(w, root, u"", u"contig.bin", 20000, L::kContiguous);
    Add(w, root, u"", u"frag.bin", 30000, L::kFragmented);
    Add(w, root, u"", u"chained.bin", 9000, L::kFatChain);
    Add(w, root, u"", u"Café ünïcode.txt", 700, L::kContiguous);
    Add(w, root, u"", u"empty.txt", 0, L::kContiguous);
    Add(w, root, u"", Name255(), 300, L::kContiguous);
    ExfatWriter::SetPos goneLong;
    Add(w, root, u"", NonAsciiName255(), 2500, L::kContiguous, &goneLong);
    const auto docs = w.AddDir(root, u"Docs", 2);
    Add(w, docs, u"Docs/", u"Report 2021.txt", 12000, L::kContiguous);
    // Enough sets to spill into the folder's second cluster, whose FAT entry is free (the folder
    // has the no-FAT-chain flag).
    for (int i = 0; i < 45; ++i) {
      Add(w, docs, u"Docs/", u"n" + Utf8ToUtf16(std::to_string(i)) + u".txt", 50, L::kContiguous);
    }
    const auto sub = w.AddDir(docs, u"Sub");
    Add(w, sub, u"Docs/Sub/", u"deep.txt", 5000, L::kFatChain);
    ExfatWriter::SetPos gone, goneFrag, oldDir, oldFile;
    Add(w, root, u"", u"deleted.txt", 6000, L::kContiguous, &gone);
    Add(w, root, u"", u"frag-deleted.bin", 17000, L::kFragmented, &goneFrag);
    const auto old = w.AddDir(root, u"OldDir", 1, &oldDir);
    Add(w, old, u"OldDir/", u"old.txt", 3000, L::kContiguous, &oldFile);
    Add(w, root, u"", u"after.txt", 500, L::kContiguous);
    w.Delete(gone);
    w.Delete(goneLong);
    w.Delete(goneFrag);
    w.Delete(oldFile);
    w.Delete(oldDir);
    if (!w.Save()) throw std::runtime_error("cannot save " + name);
  }

  void WriteMany() {
    ExfatWriter w;
    if (!w.Load(File("exfat800.img"))) throw std::runtime_error("cannot load exfat800.img");
    for (int i = 0; i < 800; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "file%03d.txt", i);
      w.AddFile(w.Root(), Utf8ToUtf16(name), Content(name, 100));
    }
    if (!w.Save()) throw std::runtime_error("cannot save exfat800.img");
  }

  std::string dir_;
  TempFolder scratch_{"unearth-exfat"};
  std::string error_;
  std::string problem4k_;
  std::map<std::u16string, std::vector<uint8_t>> files_;
  std::map<std::u16string, std::vector<uint8_t>> longRootFiles_;
  std::vector<std::u16string> reusedDeleted_;
  std::map<std::u16string, std::vector<uint8_t>> badSetIntact_;
  std::map<std::u16string, std::vector<uint8_t>> reuseLive_;
};

#define REQUIRE_EXFAT_FIXTURES() \
  ASSERT_TRUE(exfat_test::ExfatFixtures::Get().Error().empty()) << exfat_test::ExfatFixtures::Get().Error()

struct OpenedExfatVolume {
  VolumeRecord volume;
  OwnedDiskHandle device;
  ~OpenedExfatVolume() { FreeVolumeRecords(volume); }
};

// The image as the volume record a partition finder makes (start 0), device path set.
inline bool OpenExfatImage(const std::string& path, OpenedExfatVolume& out) {
  if (!OpenImageFile(Utf8ToUtf16(path), out.device.Get())) return false;
  uint8_t boot[512];
  if (!ReadSectors(out.device.Get(), boot, 0, 1) || !IsExfatBootSector(boot)) return false;
  MakeExfatVolumeRecord(out.volume, boot, out.device.Get(), 0);
  out.volume.devicePath = Utf8ToUtf16(path);
  return true;
}

// What ExfatParseFileSys does after its setting and device checks.
inline void ParseOpened(OpenedExfatVolume& v, std::atomic<uint32_t>* stop = nullptr) {
  ClearExfatDirLbaRange(v.volume.startSector, v.volume.sectorCount);
  AddRootAndLostFolders(v.volume);
  ParseExfatVolume(stop, v.volume, v.device.Get());
  RebuildChildLists(v.volume, true);
  MergeDuplicateDirectories(v.volume);
}

inline std::vector<uint8_t> ReadRecordBytes(const VolumeRecord& volume, const DiskHandle& handle,
                                            const FileRecord& record) {
  FileExtentList extents;
  if (!GetExfatFileExtents(extents, volume, record)) return {};
  return ReadExtentBytes(handle, extents, record.size);
}

inline std::map<std::u16string, FlsEntry> FlsListing(const std::string& image) {
  return ::FlsListing(image, false, "-f exfat");
}

}  // namespace exfat_test
