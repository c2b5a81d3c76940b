// Whether a file's own checksums vouch for all its bytes: ZIP archives as Python's zipfile writes
// them (seekable, streamed with data descriptors, ZIP64) and PNG pictures, whole, fed in pieces of
// several sizes, and then with one byte changed in each of their parts, cut short or run on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Recover/ContentCheck.h"
#include "support/ScratchFolder.h"
#include "support/Shell.h"
#include "support/WholeFile.h"

namespace {

// Deflated and stored entries; `how` picks the writer's form.
const char* kMakeZip = R"(
import io, random, sys, zipfile
how, path = sys.argv[1], sys.argv[2]
rng = random.Random(3)
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
f = open(path, "wb")
z = zipfile.ZipFile(Unseekable(f) if how == "streamed" else f, "w", compression=zipfile.ZIP_DEFLATED)
for k in range(3):
    text = "".join("entry %d line %05d %08x\n" % (k, n, rng.getrandbits(32)) for n in range(700)).encode()
    if how == "streamed":
        with z.open("part%d.txt" % k, "w", force_zip64=False) as e: e.write(text)
    else:
        z.writestr(zipfile.ZipInfo("part%d.txt" % k), text, compress_type=zipfile.ZIP_DEFLATED)
if how == "zip64":
    with z.open("big.bin", "w", force_zip64=True) as e: e.write(bytes(rng.getrandbits(8) for _ in range(5000)))
elif how != "streamed":
    z.writestr("raw.bin", bytes(rng.getrandbits(8) for _ in range(6000)), compress_type=zipfile.ZIP_STORED)
z.close()
f.close()
)";

// IHDR, two IDAT chunks, an empty chunk and IEND.
const char* kMakePng = R"(
import struct, sys, zlib
def chunk(kind, data): return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
rows = b"".join(b"\0" + bytes((x * x * 7 + y * 13 + x * y) % 251 for x in range(300)) for y in range(100))
packed = zlib.compress(rows)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 100, 100, 8, 0, 0, 0, 0))
png += chunk(b"IDAT", packed[:1000]) + chunk(b"tEXt", b"") + chunk(b"IDAT", packed[1000:]) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
)";

std::string Made(const ScratchFolder& scratch, const char* script, const std::string& args) {
  const std::string py = (scratch.Path() / "make.py").string();
  {
    std::FILE* f = std::fopen(py.c_str(), "w");
    if (!f) return {};
    std::fputs(script, f);
    std::fclose(f);
  }
  const std::string out = (scratch.Path() / "made").string();
  int rc = -1;
  RunShellCommand("/usr/bin/python3 " + ShellQuote(py) + " " + args + " " + ShellQuote(out), &rc);
  return rc == 0 ? SlurpFile<std::string>(out) : std::string();
}

bool Vouched(const std::string& bytes, size_t piece, uint64_t size) {
  ContentCheck check(size);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    check.Feed(reinterpret_cast<const uint8_t*>(bytes.data()) + at, n);
  }
  return check.Vouched();
}

// Whole: vouched whatever the pieces. Any 512-byte block of it read from elsewhere (a wrong
// cluster), a byte of its data changed, cut short or run on: not.
void ExpectOnlyWholeVouched(const std::string& bytes) {
  ASSERT_GT(bytes.size(), 1000u);
  for (size_t piece : {size_t{512}, size_t{4096}, size_t{1} << 22}) EXPECT_TRUE(Vouched(bytes, piece, bytes.size())) << piece;
  for (size_t at = 0; at < bytes.size(); at += 512) {
    std::string changed = bytes;
    for (size_t i = at; i < std::min(at + 512, changed.size()); ++i) changed[i] = static_cast<char>("other file "[i % 11]);
    EXPECT_FALSE(Vouched(changed, 4096, changed.size())) << "block at " << at << " of " << bytes.size();
  }
  std::string flipped = bytes;
  flipped[bytes.size() / 2] = static_cast<char>(flipped[bytes.size() / 2] ^ 0x01);
  EXPECT_FALSE(Vouched(flipped, 512, flipped.size()));
  EXPECT_FALSE(Vouched(bytes.substr(0, bytes.size() - 1), 512, bytes.size() - 1));
  EXPECT_FALSE(Vouched(bytes + std::string(512, 'x'), 512, bytes.size() + 512));
  // Fewer bytes than the file's size were fed.
  EXPECT_FALSE(Vouched(bytes, 512, bytes.size() + 1));
}

TEST(ContentCheck, ZipArchivesAsWritersLeaveThem) {
  ScratchFolder scratch;
  for (const char* how : {"plain", "streamed", "zip64"}) {
    SCOPED_TRACE(how);
    const std::string zip = Made(scratch, kMakeZip, how);
    ASSERT_FALSE(zip.empty()) << "python3 zipfile";
    ExpectOnlyWholeVouched(zip);
  }
}

TEST(ContentCheck, PngPictures) {
  ScratchFolder scratch;
  const std::string png = Made(scratch, kMakePng, "");
  ASSERT_FALSE(png.empty());
  ExpectOnlyWholeVouched(png);
}

TEST(ContentCheck, FormatsWithoutWholeChecksumsAreNotVouched) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(4000, 'j') + "\xFF\xD9";
  EXPECT_FALSE(Vouched(jpeg, 512, jpeg.size()));
  // An archive whose entry is encrypted: its bytes cannot be checked.
  std::string encrypted("PK\x03\x04\x14\x00\x01\x00\x08\x00", 10);
  encrypted += std::string(3000, 'e');
  EXPECT_FALSE(Vouched(encrypted, 512, encrypted.size()));
  EXPECT_FALSE(Vouched("", 512, 0));
}

}  // namespace
