/*
 * Builds a zip archive in memory from a list of members. For each member, BuildZip computes the
 * CRC-32, deflates the data with RawDeflate and keeps the packed or raw bytes, whichever is
 * shorter. It writes a local header and body to the output while adding the matching central
 * directory entry to a second buffer. After the last member, it appends that directory and an end
 * record giving the entry count, the directory's size and offset, and the comment. PutLe16 and
 * PutLe32 write every multi-byte field low byte first.
 */
#include "ZipWriter.h"

#include <zlib.h>

#include <stdexcept>

namespace {

// MS-DOS date and time of 1980-01-01 00:00:00, the earliest a zip entry can hold.
constexpr uint16_t kDosTime = 0;
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr uint16_t kVersion = 20;

std::vector<uint8_t> RawDeflate(const std::vector<uint8_t>& data) {
  z_stream zs{};
  // Negative window bits (-15) make zlib emit raw deflate data with no zlib header or checksum,
  // which is the form a method-8 zip entry holds.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound sizes the buffer for the worst case, so a single Z_FINISH call must finish the
  // stream.
  std::vector<uint8_t> out(deflateBound(&zs, data.size()));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  return out;
}

}  // namespace

void PutLe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> BuildZip(const std::vector<ZipMember>& members, std::string_view comment) {
  // Both counts go into 16-bit fields of the end record.
  if (members.size() > 0xFFFF || comment.size() > 0xFFFF)
    throw std::runtime_error("too many members or comment too long");
  std::vector<uint8_t> out;
  std::vector<uint8_t> central;
  for (const auto& m : members) {
    // The 0x7FFFFFFF limit keeps sizes inside the 32-bit header fields and the uInt casts.
    if (m.name.empty() || m.name.size() > 0xFFFF || m.data.size() > 0x7FFFFFFF)
      throw std::runtime_error("bad member " + m.name);
    const uint32_t crc = static_cast<uint32_t>(
        crc32(crc32(0, nullptr, 0), m.data.data(), static_cast<uInt>(m.data.size())));
    std::vector<uint8_t> packed = RawDeflate(m.data);
    uint16_t method = 8;
    const std::vector<uint8_t>* body = &packed;
    // Falls back to stored (method 0) when deflate does not shrink the data; for example, 10 bytes
    // that pack to 12 are stored raw.
    if (packed.size() >= m.data.size()) {
      method = 0;
      body = &m.data;
    }
    // Keeps this member's offset and local record within the 32-bit range, with slack beyond the
    // 30-byte fixed header.
    if (out.size() > 0xFFFFFFFFu - body->size() - 64 - m.name.size())
      throw std::runtime_error("archive too large");
    // Taken before the local header is written; the central entry points back to it.
    const auto offset = static_cast<uint32_t>(out.size());

    PutLe32(out, 0x04034B50);
    PutLe16(out, kVersion);
    PutLe16(out, 0);  // flags
    PutLe16(out, method);
    PutLe16(out, kDosTime);
    PutLe16(out, kDosDate);
    PutLe32(out, crc);
    PutLe32(out, static_cast<uint32_t>(body->size()));
    PutLe32(out, static_cast<uint32_t>(m.data.size()));
    PutLe16(out, static_cast<uint16_t>(m.name.size()));
    PutLe16(out, 0);  // extra length
    out.insert(out.end(), m.name.begin(), m.name.end());
    out.insert(out.end(), body->begin(), body->end());

    // Central entries must follow all local records, so they collect here and are appended after
    // the loop.
    PutLe32(central, 0x02014B50);
    PutLe16(central, kVersion);  // made by (MS-DOS)
    PutLe16(central, kVersion);
    PutLe16(central, 0);
    PutLe16(central, method);
    PutLe16(central, kDosTime);
    PutLe16(central, kDosDate);
    PutLe32(central, crc);
    PutLe32(central, static_cast<uint32_t>(body->size()));
    PutLe32(central, static_cast<uint32_t>(m.data.size()));
    PutLe16(central, static_cast<uint16_t>(m.name.size()));
    PutLe16(central, 0);  // extra length
    PutLe16(central, 0);  // comment length
    PutLe16(central, 0);  // disk number
    PutLe16(central, 0);  // internal attributes
    PutLe32(central, 0);  // external attributes
    PutLe32(central, offset);
    central.insert(central.end(), m.name.begin(), m.name.end());
  }
  const auto centralOffset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  PutLe32(out, 0x06054B50);
  // Disk numbers are zero because the archive is a single part.
  PutLe16(out, 0);
  PutLe16(out, 0);
  // Entries on this disk and total entries are the same count.
  PutLe16(out, static_cast<uint16_t>(members.size()));
  PutLe16(out, static_cast<uint16_t>(members.size()));
  PutLe32(out, static_cast<uint32_t>(central.size()));
  PutLe32(out, centralOffset);
  PutLe16(out, static_cast<uint16_t>(comment.size()));
  out.insert(out.end(), comment.begin(), comment.end());
  return out;
}
