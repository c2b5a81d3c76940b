#include "Base/ZipMemory.h"

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"

namespace {

constexpr uint16_t kZipEntryTag = 60;
constexpr uint32_t kReadStep = 0x100000;

voidpf ZCALLBACK MemOpen(voidpf opaque, const void* /*name*/, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  return opaque;
}

uLong ZCALLBACK MemRead(voidpf /*opaque*/, voidpf stream, void* buf, uLong size) {
  auto* src = static_cast<MemZipSource*>(stream);
  uint64_t left = src->size - src->pos;
  uLong n = static_cast<uLong>(std::min<uint64_t>(size, left));
  if (n != 0) std::memcpy(buf, src->data + src->pos, n);
  src->pos += n;
  return n;
}

uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK MemTell(voidpf /*opaque*/, voidpf stream) {
  return static_cast<MemZipSource*>(stream)->pos;
}

long ZCALLBACK MemSeek(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin) {
  auto* src = static_cast<MemZipSource*>(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = src->pos; break;
    case ZLIB_FILEFUNC_SEEK_END: base = src->size; break;
    default: return -1;
  }
  if (offset > src->size - base) return -1;
  src->pos = base + offset;
  return 0;
}

int ZCALLBACK MemClose(voidpf, voidpf) { return 0; }
int ZCALLBACK MemError(voidpf, voidpf) { return 0; }

// A stored member: its stored length must be the declared one.
bool ReadStored(unzFile file, const unz_file_info64& info, unsigned char* out, uint32_t declared) {
  if (info.compressed_size != declared) return false;
  uint32_t got = 0;
  while (got < declared) {
    const int n = unzReadCurrentFile(file, out + got, std::min(declared - got, kReadStep));
    if (n <= 0) return false;
    got += static_cast<uint32_t>(n);
  }
  return true;
}

// A deflated member: the stream must end exactly at the declared length. The compressed bytes pass
// through a buffer no larger than the member's compressed size (at most kInflateStep): the package's
// pictures shrink to a few KiB each, and a 64 KiB buffer made and zeroed for every one of them cost
// more than inflating them.
constexpr uint32_t kInflateStep = 0x10000;

bool InflateMember(unzFile file, uint64_t compressedSize, unsigned char* out, uint32_t declared) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  struct Ender {
    z_stream* zs;
    ~Ender() { inflateEnd(zs); }
  } ender{&zs};

  const auto inputSize = static_cast<uint32_t>(std::clamp<uint64_t>(compressedSize, 1, kInflateStep));
  const std::unique_ptr<unsigned char[]> input(new unsigned char[inputSize]);
  unsigned char spill[64];  // catches output beyond the declared length
  zs.next_out = out;
  zs.avail_out = declared;
  for (;;) {
    if (zs.avail_in == 0) {
      const int n = unzReadCurrentFile(file, input.get(), inputSize);
      if (n <= 0) return false;  // error, or the compressed data ended before the stream did
      zs.next_in = input.get();
      zs.avail_in = static_cast<uInt>(n);
    }
    if (zs.avail_out == 0) {
      if (zs.total_out > declared) return false;
      zs.next_out = spill;
      zs.avail_out = sizeof spill;
    }
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (zs.total_out > declared) return false;
    if (rc == Z_STREAM_END) return zs.total_out == declared;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
  }
}

}  // namespace

MemZipArchive::MemZipArchive(const void* zip, uint64_t zipSize) {
  if (zip == nullptr || zipSize == 0) return;
  source_.data = static_cast<const unsigned char*>(zip);
  source_.size = zipSize;
  funcs_.zopen64_file = MemOpen;
  funcs_.zread_file = MemRead;
  funcs_.zwrite_file = MemWrite;
  funcs_.ztell64_file = MemTell;
  funcs_.zseek64_file = MemSeek;
  funcs_.zclose_file = MemClose;
  funcs_.zerror_file = MemError;
  funcs_.opaque = &source_;
  file_ = unzOpen2_64("", &funcs_);
}

MemZipArchive::~MemZipArchive() {
  if (file_ != nullptr) unzClose(file_);
}

bool ReadZipEntryPrefix(unzFile zip, std::string_view entryName, uint32_t limit, std::vector<uint8_t>& out) {
  out.clear();
  if (zip == nullptr || entryName.empty() || limit == 0) return false;
  // Case 2: ASCII letters folded, whatever the platform's default.
  const std::string name(entryName);
  if (unzLocateFile(zip, name.c_str(), 2) != UNZ_OK) return false;
  return ReadCurrentZipEntryPrefix(zip, limit, out);
}

bool ReadCurrentZipEntryPrefix(unzFile zip, uint32_t limit, std::vector<uint8_t>& out) {
  out.clear();
  if (zip == nullptr || limit == 0) return false;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  if (info.uncompressed_size == 0) return false;
  if (unzOpenCurrentFilePassword(zip, nullptr) != UNZ_OK) return false;
  const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(info.uncompressed_size, limit));
  while (out.size() < want) {
    const size_t have = out.size();
    const uint32_t step = std::min<uint32_t>(want - static_cast<uint32_t>(have), 0x10000);
    out.resize(have + step);
    const int n = unzReadCurrentFile(zip, out.data() + have, step);
    if (n <= 0) {
      out.resize(have);
      break;
    }
    out.resize(have + static_cast<size_t>(n));
  }
  unzCloseCurrentFile(zip);
  // A member that breaks off still gives what came before the damage.
  return !out.empty();
}

bool ExtractZipEntryToMemory(const void* zip, uint32_t zipSize, std::u16string_view entryName,
                             void*& buffer, uint32_t& size, uint32_t maxSize) {
  if (zip == nullptr || zipSize == 0 || entryName.empty()) return false;

  MemZipArchive archive(zip, zipSize);
  unzFile file = archive.File();
  if (file == nullptr) return false;

  // Member names in the package are ASCII; "ANSI" is UTF-8 here. Case 2: ASCII letters folded.
  std::string name = Utf16ToUtf8(entryName);
  if (unzLocateFile(file, name.c_str(), 2) != UNZ_OK) return false;

  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(file, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return false;
  // The declared size decides the allocation, so it is bounded before anything is allocated.
  if (info.uncompressed_size == 0 || info.uncompressed_size > maxSize) return false;
  uint32_t declared = static_cast<uint32_t>(info.uncompressed_size);

  // The member is read raw and inflated here, so that a stream that runs on past its declared
  // length is noticed (minizip would stop quietly at the declared length).
  int method = 0;
  int level = 0;
  if (unzOpenCurrentFile2(file, &method, &level, 1) != UNZ_OK) return false;
  if (method != 0 && method != Z_DEFLATED) {
    unzCloseCurrentFile(file);
    return false;
  }
  auto* out = static_cast<unsigned char*>(AllocMem(declared, kZipEntryTag));
  const bool ok = method == 0 ? ReadStored(file, info, out, declared)
                              : InflateMember(file, info.compressed_size, out, declared);
  const int closeResult = unzCloseCurrentFile(file);
  if (!ok || closeResult != UNZ_OK ||
      crc32(crc32(0, nullptr, 0), out, declared) != static_cast<uLong>(info.crc)) {
    FreeMem(out);
    return false;
  }
  buffer = out;
  size = declared;
  return true;
}
