/*
 * Tests ExtractZipEntryToMemory, which finds a member of an in-memory ZIP archive by name and
 * returns its bytes in a block from the checked heap. BuildZip makes archives with ordinary
 * members. RawZip makes a single member with whatever method, checksum and sizes a case declares,
 * and RawDeflate supplies the raw deflate data. Extract wraps the call: a failure must leave the
 * caller's pointer and size untouched, and a success must give a block of exactly the reported
 * size, which it copies out and frees.
 */
#include "Base/ZipMemory.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "ZipWriter.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

uint32_t Crc(const std::vector<uint8_t>& data) {
  // CRC-32 of the whole buffer as zlib computes it, for the members' checksum field.
  return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size())));
}

std::vector<uint8_t> RawDeflate(const std::vector<uint8_t>& data) {
  z_stream zs{};
  // Window bits of -15 give a raw deflate stream with no zlib header or trailer, as ZIP members
  // hold it.
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // deflateBound is large enough that the single Z_FINISH call completes the stream; the vector is
  // then cut to the bytes produced.
  std::vector<uint8_t> out(deflateBound(&zs, data.size()));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// One member with header fields chosen by the test, to play a hostile archive. With `zip64Size`
// the 32-bit size fields read 0xFFFFFFFF and a zip64 extra field declares the size.
struct RawMember {
  std::string name = "a.txt";
  std::vector<uint8_t> body;
  uint16_t method = 0;
  uint32_t crc = 0;
  // The uncompressed size written into both headers; the compressed size is always the body's
  // length.
  uint32_t declared = 0;
  // When set, the headers declare this size in place of declared.
  std::optional<uint64_t> zip64Size;
};

std::vector<uint8_t> RawZip(const RawMember& m) {
  std::vector<uint8_t> extra;
  if (m.zip64Size) {
    // Zip64 extended-information field: header id 1 and eight data bytes holding the 64-bit size,
    // little-endian.
    PutLe16(extra, 0x0001);
    PutLe16(extra, 8);
    for (int i = 0; i < 8; ++i) extra.push_back(static_cast<uint8_t>(*m.zip64Size >> (8 * i)));
  }
  const uint32_t size32 = m.zip64Size ? 0xFFFFFFFFu : m.declared;
  // The version needed to extract is 45 for zip64 members and 20 otherwise.
  const uint16_t version = m.zip64Size ? 45 : 20;
  // The fields that the local and the central header share, from the flags to the extra length.
  const auto putShared = [&](std::vector<uint8_t>& out) {
    // In header order: flags, method, modification time and a fixed date, CRC, compressed size,
    // uncompressed size, name length and extra length.
    PutLe16(out, 0);
    PutLe16(out, m.method);
    PutLe16(out, 0);
    PutLe16(out, 0x21);
    PutLe32(out, m.crc);
    PutLe32(out, static_cast<uint32_t>(m.body.size()));
    PutLe32(out, size32);
    PutLe16(out, static_cast<uint16_t>(m.name.size()));
    PutLe16(out, static_cast<uint16_t>(extra.size()));
  };
  std::vector<uint8_t> out;
  // Local file header, then name, extra field and the member's bytes; the central directory starts
  // right after.
  PutLe32(out, 0x04034B50);
  PutLe16(out, version);
  putShared(out);
  out.insert(out.end(), m.name.begin(), m.name.end());
  out.insert(out.end(), extra.begin(), extra.end());
  out.insert(out.end(), m.body.begin(), m.body.end());
  // This offset is written into the end record.
  const auto central = static_cast<uint32_t>(out.size());
  // Central directory header: version made by and needed, the shared fields, then zeros for
  // comment length, disk, internal and external attributes, and the local header's offset 0.
  PutLe32(out, 0x02014B50);
  PutLe16(out, version);
  PutLe16(out, version);
  putShared(out);
  PutLe16(out, 0);
  PutLe16(out, 0);
  PutLe16(out, 0);
  PutLe32(out, 0);
  PutLe32(out, 0);
  out.insert(out.end(), m.name.begin(), m.name.end());
  out.insert(out.end(), extra.begin(), extra.end());
  const auto centralSize = static_cast<uint32_t>(out.size() - central);
  // End of central directory record: one entry on disk 0, the directory's size and offset, and no
  // comment.
  PutLe32(out, 0x06054B50);
  PutLe16(out, 0);
  PutLe16(out, 0);
  PutLe16(out, 1);
  PutLe16(out, 1);
  PutLe32(out, centralSize);
  PutLe32(out, central);
  PutLe16(out, 0);
  return out;
}

bool Extract(const std::vector<uint8_t>& zip, std::u16string_view name, std::vector<uint8_t>& data,
             uint32_t maxSize = kMaxZipEntryBytes) {
  // Sentinels that a failed extraction must not overwrite.
  void* block = reinterpret_cast<void*>(0x1);  // must stay untouched on failure
  uint32_t size = 7;
  if (!ExtractZipEntryToMemory(zip.data(), static_cast<uint32_t>(zip.size()), name, block, size, maxSize)) {
    EXPECT_EQ(block, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(size, 7u);
    return false;
  }
  // The returned block is exactly as large as the member.
  EXPECT_EQ(CheckedBlockSize(block), size);
  const auto* p = static_cast<const uint8_t*>(block);
  data.assign(p, p + size);
  FreeMem(block);
  return true;
}

TEST(ZipMemory, ExtractsStoredAndDeflatedMembersByNameWithoutCase) {
  const std::vector<uint8_t> repetitive(5000, 'x');
  const std::vector<uint8_t> small = Bytes("hi");
  const std::vector<uint8_t> zip = BuildZip({{"Brand/VerCfg.txt", repetitive}, {"Lang/EN.txt", small}});
  const std::vector<uint8_t> before = zip;
  std::vector<uint8_t> data;
  // Names match regardless of ASCII case but must cover the whole path, so "Lang", only a prefix,
  // is refused.
  ASSERT_TRUE(Extract(zip, u"brand/vercfg.TXT", data));
  EXPECT_EQ(data, repetitive);  // deflated by the writer
  ASSERT_TRUE(Extract(zip, u"LANG/EN.TXT", data));
  EXPECT_EQ(data, small);  // stored: deflate would not shrink it
  EXPECT_FALSE(Extract(zip, u"Lang/DE.txt", data));
  EXPECT_FALSE(Extract(zip, u"Lang", data));
  EXPECT_FALSE(Extract(zip, u"", data));
  // Extraction never writes into the archive bytes.
  EXPECT_EQ(zip, before);
  // The caller's limit.
  EXPECT_FALSE(Extract(zip, u"Brand/VerCfg.txt", data, 4999));
  // The limit is inclusive: the 5000-byte member passes at 5000 and is refused at 4999.
  EXPECT_TRUE(Extract(zip, u"Brand/VerCfg.txt", data, 5000));
}

// The compressed bytes pass through a buffer sized by the member: a member many times larger than
// its compressed bytes, and one whose compressed bytes take several reads, come out whole.
TEST(ZipMemory, InflatesMembersWhateverTheirCompressedSize) {
  std::vector<uint8_t> noise(300000);
  uint32_t x = 12345;
  for (uint8_t& b : noise) {
    // A fixed linear congruential sequence gives noise that deflate cannot shrink, the same on
    // every run.
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  const std::vector<uint8_t> flat(3u << 20, 0x42);
  const std::vector<uint8_t> packedNoise = RawDeflate(noise);
  const std::vector<uint8_t> packedFlat = RawDeflate(flat);
  // These checks make sure the members have the shapes the test needs. The noise packs to more
  // than four times 0x10000 bytes, and the 3 MiB of one byte value packs to less than 0x10000.
  ASSERT_GT(packedNoise.size(), 0x10000u * 4);
  ASSERT_LT(packedFlat.size(), 0x10000u);
  std::vector<uint8_t> data;
  ASSERT_TRUE(Extract(RawZip({"n", packedNoise, 8, Crc(noise), static_cast<uint32_t>(noise.size()), {}}), u"n", data));
  EXPECT_EQ(data, noise);
  ASSERT_TRUE(Extract(RawZip({"f", packedFlat, 8, Crc(flat), static_cast<uint32_t>(flat.size()), {}}), u"f", data));
  EXPECT_EQ(data, flat);
}

TEST(ZipMemory, RefusesEmptyMembersAndBytesThatAreNoArchive) {
  std::vector<uint8_t> data;
  const std::vector<uint8_t> zip = BuildZip({{"empty", {}}, {"one", Bytes("1")}});
  // A zero-length member is refused even though the archive holds it.
  EXPECT_FALSE(Extract(zip, u"empty", data));
  EXPECT_TRUE(Extract(zip, u"one", data));
  // A leading local header signature is not enough; the bytes that follow must form an archive.
  EXPECT_FALSE(Extract(Bytes("PK\x03\x04 not really a zip archive at all"), u"one", data));
  void* block = nullptr;
  uint32_t size = 0;
  EXPECT_FALSE(ExtractZipEntryToMemory(nullptr, 10, u"one", block, size));
  EXPECT_FALSE(ExtractZipEntryToMemory(zip.data(), 0, u"one", block, size));
  // Dropping the last 10 bytes cuts into the 22-byte end of central directory record.
  const std::vector<uint8_t> cut(zip.begin(), zip.begin() + static_cast<long>(zip.size()) - 10);
  EXPECT_FALSE(Extract(cut, u"one", data));
}

// Members whose headers do not tell the truth are refused, never trusted.
TEST(ZipMemory, RefusesMembersThatLieAboutTheirData) {
  const std::vector<uint8_t> content(1000, 'q');
  const std::vector<uint8_t> packed = RawDeflate(content);
  const std::vector<uint8_t> half(content.begin(), content.begin() + 500);
  struct Case {
    const char* what;
    RawMember member;
    bool ok;
  };
  // Only the two honest rows pass. Each other row keeps the real data but changes one declared
  // field or the data itself, so each refusal follows from that one difference.
  const Case cases[] = {
      {"honest deflated", {"a.txt", packed, 8, Crc(content), 1000, {}}, true},
      {"honest stored", {"a.txt", content, 0, Crc(content), 1000, {}}, true},
      {"declares 4 GiB", {"a.txt", packed, 8, Crc(content), 0, 0x100000000ull}, false},
      {"declares 4 GiB - 2", {"a.txt", packed, 8, Crc(content), 0xFFFFFFFEu, {}}, false},
      {"declares more than it inflates to", {"a.txt", packed, 8, Crc(content), 1500, {}}, false},
      {"inflates past its declared length", {"a.txt", packed, 8, Crc(half), 500, {}}, false},
      {"wrong checksum", {"a.txt", packed, 8, Crc(content) ^ 1, 1000, {}}, false},
      {"stored shorter than declared", {"a.txt", half, 0, Crc(half), 1000, {}}, false},
      {"broken deflate stream", {"a.txt", Bytes("\xff\xff\xff\xff"), 8, 0, 1000, {}}, false},
      {"deflate stream cut short",
       {"a.txt", std::vector<uint8_t>(packed.begin(), packed.begin() + 4), 8, Crc(content), 1000, {}},
       false},
      {"unknown method", {"a.txt", content, 12, Crc(content), 1000, {}}, false},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels any failure with the case's name.
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> data;
    EXPECT_EQ(Extract(RawZip(c.member), u"a.txt", data), c.ok);
    if (c.ok) {
      EXPECT_EQ(data, content);
    }
  }
}

}  // namespace
