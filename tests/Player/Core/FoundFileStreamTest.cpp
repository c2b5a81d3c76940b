// The stream over a found file's runs: file order, holes as zeros, the size as the end, seeks,
// failures remembered and cancels seen before the next piece.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "DiskAccess/SectorIo.h"
#include "Player/FoundFileStream.h"

namespace {

// An image of `sectors` sectors where every byte tells its sector (sector s holds bytes 's').
struct SectorImage {
  std::string path;
  explicit SectorImage(uint32_t sectors) {
    char pattern[] = "/tmp/unearth-stream-XXXXXX";
    const int fd = mkstemp(pattern);
    path = pattern;
    std::vector<uint8_t> bytes(size_t{sectors} * 512);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>('A' + i / 512);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  ~SectorImage() { unlink(path.c_str()); }
};

FileExtent Sectors(uint64_t start, uint64_t count, bool sparse = false) {
  FileExtent e;
  e.startSector = start;
  e.sectorCount = count;
  e.sparse = sparse;
  return e;
}

std::shared_ptr<FoundFileStreamShared> Shared(const SectorImage& image, FileExtentList runs, uint64_t size) {
  auto source = std::make_shared<MediaSource>();
  source->extents = std::move(runs);
  source->size = size;
  source->device.devicePath = std::u16string(image.path.begin(), image.path.end());
  source->device.sectorCount = 4096;
  auto shared = std::make_shared<FoundFileStreamShared>();
  shared->source = source;
  return shared;
}

std::string ReadAll(FoundFileStream& stream, uint64_t chunk) {
  std::string out;
  std::vector<char> buffer(chunk);
  for (;;) {
    const int64_t n = stream.Read(buffer.data(), chunk);
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

TEST(FoundFileStream, RunsInFileOrderHolesAsZerosAndTheSizeAsTheEnd) {
  SectorImage image(8);
  // Sector 5, a hole, then sectors 1 and 2; the file ends 100 bytes into sector 2.
  const uint64_t size = 3 * 512 + 100;
  auto shared = Shared(image, {Sectors(5, 1), Sectors(0, 1, true), Sectors(1, 2)}, size);
  std::string expected = std::string(512, 'F') + std::string(512, '\0') + std::string(512, 'B') + std::string(100, 'C');
  for (uint64_t chunk : {uint64_t{7}, uint64_t{512}, uint64_t{1} << 20}) {
    FoundFileStream stream(shared);
    ASSERT_TRUE(stream.Open());
    EXPECT_EQ(stream.Size(), static_cast<int64_t>(size));
    EXPECT_EQ(ReadAll(stream, chunk), expected) << chunk;
    char byte;
    EXPECT_EQ(stream.Read(&byte, 1), 0);
  }
  FoundFileStream stream(shared);
  ASSERT_TRUE(stream.Open());
  EXPECT_EQ(stream.Seek(1024 + 10), 1034);
  EXPECT_EQ(ReadAll(stream, 300), expected.substr(1034));
  EXPECT_EQ(stream.Seek(0), 0);
  EXPECT_EQ(ReadAll(stream, 4096), expected);
  EXPECT_EQ(stream.Seek(static_cast<int64_t>(size) + 1), -1);
  EXPECT_EQ(stream.Seek(-1), -1);
  EXPECT_FALSE(shared->readFailed.load());
}

TEST(FoundFileStream, ReadFailuresAreRememberedAndCancelsEndReads) {
  SectorImage image(8);
  {
    // Runs that stop before the size: what they hold is delivered, then the failure.
    auto shared = Shared(image, {Sectors(3, 1)}, 2 * 512);
    FoundFileStream stream(shared);
    ASSERT_TRUE(stream.Open());
    EXPECT_EQ(ReadAll(stream, 4096), std::string(512, 'D'));
    char byte;
    EXPECT_EQ(stream.Read(&byte, 1), -1);
    EXPECT_TRUE(shared->readFailed.load());
  }
  {
    auto shared = Shared(image, {Sectors(3, 1)}, 512);
    shared->source = nullptr;
    FoundFileStream stream(shared);
    EXPECT_FALSE(stream.Open());
    EXPECT_TRUE(shared->readFailed.load());
  }
  {
    auto shared = Shared(image, {Sectors(3, 1)}, 512);
    std::const_pointer_cast<MediaSource>(shared->source)->device.devicePath = u"/nonexistent/disk.img";
    FoundFileStream stream(shared);
    EXPECT_FALSE(stream.Open());
    EXPECT_TRUE(shared->readFailed.load());
  }
  // A file of more than one 1 MiB piece: a cancel lets the piece in hand be handed over, then
  // reads end without touching the device again.
  SectorImage big(2100);
  for (bool released : {false, true}) {
    auto shared = Shared(big, {Sectors(0, 2100)}, 2100 * 512);
    FoundFileStream stream(shared);
    ASSERT_TRUE(stream.Open());
    std::vector<char> buffer(512);
    ASSERT_EQ(stream.Read(buffer.data(), 512), 512);
    if (released) {
      shared->released = true;
    } else {
      stream.Cancel();
    }
    EXPECT_EQ(ReadAll(stream, 4096).size(), FoundFileStream::kBufferBytes - 512);
    EXPECT_EQ(stream.Read(buffer.data(), 512), -1);
    EXPECT_FALSE(shared->readFailed.load());
  }
}
