// A sparse disk-image file in a private temporary folder, for tests that lay out partition tables,
// boot sectors and file-system structures sector by sector. Removed with its folder on
// destruction.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Base/TextConvert.h"

class SparseImage {
 public:
  static constexpr uint32_t kSector = 512;

  explicit SparseImage(uint64_t sectors) {
    char pattern[] = "/tmp/unearth-image-XXXXXX";
    const char* dir = mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    dir_ = dir ? dir : "";
    path_ = dir_ / "disk.img";
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(sectors * kSector)), 0);
    close(fd);
  }
  ~SparseImage() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  SparseImage(const SparseImage&) = delete;
  SparseImage& operator=(const SparseImage&) = delete;

  std::string PathUtf8() const { return path_.string(); }
  std::u16string Path() const { return Utf8ToUtf16(path_.string()); }

  void WriteBytes(uint64_t offset, const void* bytes, size_t length) {
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, bytes, length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    close(fd);
  }
  void WriteSector(uint64_t lba, const std::vector<uint8_t>& sector) {
    ASSERT_EQ(sector.size(), kSector);
    WriteBytes(lba * kSector, sector.data(), sector.size());
  }
  // Copies a whole file (a volume image) into the disk at lba.
  void WriteFileAt(uint64_t lba, const std::string& file) {
    const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0) << file;
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t offset = lba * kSector;
    for (;;) {
      const ssize_t n = read(in, buffer.data(), buffer.size());
      ASSERT_GE(n, 0);
      if (n == 0) break;
      // Keep the copy sparse: zero runs are left unwritten.
      bool zero = true;
      for (ssize_t i = 0; i < n && zero; ++i) zero = buffer[static_cast<size_t>(i)] == 0;
      if (!zero) WriteBytes(offset, buffer.data(), static_cast<size_t>(n));
      offset += static_cast<uint64_t>(n);
    }
    close(in);
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// Little-endian stores into a sector under construction.
inline void PutLe16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLe64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
