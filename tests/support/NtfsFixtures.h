// NTFS volume images made once per test program: mkntfs, then tests/fixtures/NtfsFixtureGen.cpp
// fills them through libntfs-3g (folders, resident and non-resident files, a fragmented and a
// sparse file, a Win32+DOS pair, non-ASCII names, deletions). Two variants: "windows" (-H 255 -S 63,
// 4 KiB clusters, label "Fixture") and "linux" (geometry fields 0, mkntfs's defaults, no label).
//
// Also here: the peer tools' views (fls, icat) and small helpers to read and patch MFT records of
// an image in tests. Everything lives in a private temporary folder removed at exit.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

class NtfsFixtures {
 public:
  struct Image {
    std::string path;
    std::string dir;       // holds manifest.txt and source/
    std::string manifest;  // manifest.txt's text
  };

  static const NtfsFixtures& Get() {
    static NtfsFixtures fixtures;
    return fixtures;
  }

  // Empty Error() when both images were made.
  const std::string& Error() const { return error_; }
  const Image& Windows() const { return windows_; }
  const Image& Linux() const { return linux_; }

  // Makes another image (variant "windows" or "linux", optional --many count) in the same folder.
  bool Make(const std::string& name, bool windowsGeometry, uint32_t many, Image& out, std::string& error) const {
    return MakeImage(root_, name, windowsGeometry, many, out, error);
  }

  // Images made on first use (same folder): "holes" (free space cut into one-cluster holes before
  // a 1,200-fragment file and a folder of 1,500 long names are written: both get attribute lists),
  // "c512" and "c1024" (the standard tree on 512-byte and 1 KiB clusters), "s4096" (the standard
  // tree on 4096-byte sectors, whose FILE records are 4096 bytes), "clashes" (files whose names meet
  // on a target: the generator's --clashes 20). Error() of the variant in `error` when it could not
  // be made.
  const Image* Variant(const std::string& name, std::string& error) const {
    static std::map<std::string, std::pair<Image, std::string>> made;
    auto it = made.find(name);
    if (it == made.end()) {
      Image image;
      std::string problem = error_;
      if (problem.empty()) {
        if (name == "holes") {
          MakeImageWith(root_, name, "64M", "", "--holes", image, problem);
        } else if (name == "c512" || name == "c1024") {
          MakeImageWith(root_, name, "64M", "-c " + name.substr(1), "", image, problem);
        } else if (name == "s4096") {
          MakeImageWith(root_, name, "64M", "-s 4096", "", image, problem);
        } else if (name == "clashes") {
          MakeImageWith(root_, name, "16M", "", "--clashes 20", image, problem);
        } else {
          problem = "unknown variant " + name;
        }
      }
      it = made.emplace(name, std::make_pair(image, problem)).first;
    }
    error = it->second.second;
    return error.empty() ? &it->second.first : nullptr;
  }

  ~NtfsFixtures() {
    if (!root_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root_, ignored);
    }
  }

 private:
  NtfsFixtures() {
#ifndef UNEARTH_NTFS_FIXTURE_GEN
    error_ = "the NTFS fixture generator was not built (libntfs-3g missing)";
#else
    char pattern[] = "/tmp/unearth-ntfs-XXXXXX";
    if (!mkdtemp(pattern)) {
      error_ = "cannot make a temporary folder";
      return;
    }
    root_ = pattern;
    if (!MakeImage(root_, "windows", true, 0, windows_, error_)) return;
    MakeImage(root_, "linux", false, 0, linux_, error_);
#endif
  }

  static bool MakeImage(const std::string& root, const std::string& name, bool windowsGeometry, uint32_t many,
                        Image& out, std::string& error) {
    const std::string mkntfs = windowsGeometry ? "-L Fixture -c 4096 -H 255 -S 63" : "";
    return MakeImageWith(root, name, many > 20000 ? "1G" : "64M", mkntfs,
                         many ? "--many " + std::to_string(many) : "", out, error);
  }

  // mkntfs with `mkntfsOptions` on a sparse file of `size`, then the generator with `generatorOptions`.
  static bool MakeImageWith(const std::string& root, const std::string& name, const std::string& size,
                            const std::string& mkntfsOptions, const std::string& generatorOptions, Image& out,
                            std::string& error) {
#ifndef UNEARTH_NTFS_FIXTURE_GEN
    (void)root, (void)name, (void)size, (void)mkntfsOptions, (void)generatorOptions, (void)out;
    error = "the NTFS fixture generator was not built";
    return false;
#else
    out.path = root + "/" + name + ".img";
    out.dir = root + "/" + name;
    const std::string command = "truncate -s " + size + " '" + out.path + "' && mkntfs -F -f -q " + mkntfsOptions +
                                " '" + out.path + "' > /dev/null 2>&1 && ASAN_OPTIONS=detect_leaks=0 '" UNEARTH_NTFS_FIXTURE_GEN
                                "' '" + out.path + "' '" + out.dir + "' " + generatorOptions + " 2>&1";
    std::string output;
    if (!Run(command, output)) {
      error = "making the NTFS image failed: " + output;
      return false;
    }
    std::ifstream in(out.dir + "/manifest.txt");
    std::stringstream text;
    text << in.rdbuf();
    out.manifest = text.str();
    return true;
#endif
  }

 public:
  // Runs a shell command; true when it exited with 0. Its standard output goes to `output`.
  static bool Run(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    char buffer[65536];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  static bool HaveTool(const std::string& tool) {
    std::string ignored;
    return Run("command -v " + tool + " > /dev/null 2>&1", ignored);
  }

  // One entry of `fls -r -p -l`: inode number, kind, deleted flag, path and size. Named streams
  // ("$Secure:$SDS") are marked; the virtual $OrphanFiles folder and its entries are left out.
  struct FlsEntry {
    uint32_t inode = 0;
    char kind = 'f';
    bool deleted = false;
    bool stream = false;
    uint64_t size = 0;
    std::string path;
  };
  static std::vector<FlsEntry> Fls(const std::string& image, const std::string& options = "") {
    std::vector<FlsEntry> out;
    std::string text;
    if (!Run("fls -r -p -l " + options + " '" + image + "'", text)) return out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const std::string head = line.substr(0, tab);
      std::vector<std::string> fields;
      std::string field;
      std::istringstream rest(line.substr(tab + 1));
      while (std::getline(rest, field, '\t')) fields.push_back(field);
      if (fields.size() < 6) continue;
      FlsEntry e;
      e.path = fields[0];
      if (e.path.rfind("$OrphanFiles", 0) == 0) continue;
      e.stream = e.path.find(':') != std::string::npos;
      e.kind = head.size() > 2 && head[2] == 'd' ? 'd' : 'f';
      e.deleted = head.find('*') != std::string::npos;
      const size_t space = head.rfind(' ');
      e.inode = static_cast<uint32_t>(std::strtoul(head.c_str() + space + 1, nullptr, 10));
      e.size = std::strtoull(fields[5].c_str(), nullptr, 10);
      out.push_back(e);
    }
    return out;
  }

  // The generator's manifest lines: kind ('d' or 'f'), deleted flag, size, path from the root.
  struct ManifestEntry {
    char kind = 'f';
    bool deleted = false;
    uint64_t size = 0;
    std::string path;
  };
  static std::vector<ManifestEntry> Manifest(const Image& image) {
    std::vector<ManifestEntry> out;
    std::istringstream lines(image.manifest);
    std::string kind, deleted, size, path;
    while (std::getline(lines, kind, '\t') && std::getline(lines, deleted, '\t') && std::getline(lines, size, '\t') &&
           std::getline(lines, path)) {
      out.push_back({kind.empty() ? '?' : kind[0], deleted == "1", std::strtoull(size.c_str(), nullptr, 10), path});
    }
    return out;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static bool Icat(const std::string& image, uint32_t inode, std::string& bytes) {
    return Run("icat '" + image + "' " + std::to_string(inode), bytes);
  }

  // Reads or writes the raw 1024 bytes of MFT record `number` of the volume image at byte offset
  // mftByteOffset (the MFT's first extent holds the low records). No fix-ups are applied: patches
  // must leave bytes 510-511 and 1022-1023 alone.
  static bool ReadRawRecord(const std::string& image, uint64_t mftByteOffset, uint32_t number, uint8_t* record) {
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = pread(fd, record, 1024, static_cast<off_t>(mftByteOffset + uint64_t{number} * 1024));
    close(fd);
    return n == 1024;
  }
  static bool WriteRawRecord(const std::string& image, uint64_t mftByteOffset, uint32_t number, const uint8_t* record) {
    const int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = pwrite(fd, record, 1024, static_cast<off_t>(mftByteOffset + uint64_t{number} * 1024));
    close(fd);
    return n == 1024;
  }

 private:
  std::string root_;
  std::string error_;
  Image windows_;
  Image linux_;
};
