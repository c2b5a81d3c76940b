/*
 * Releases a hit's extra data, and writes or reads the fixed 18-byte little-endian record of a
 * hit: the type and sub-code bytes, then start and size as u64 at offsets 2 and 10.
 */
#include "Carve/Scan/ScanHit.h"

#include "DiskAccess/LeBytes.h"

void FreeHitExtra(ScanHit& hit) {
  FreeScanHitExtra(hit);
  // The zeroed hit no longer points at the data just released.
  hit = ScanHit{};
  hit.type = 0;
}

namespace {

void WriteCommon(const ScanHit& hit, uint8_t* out) {
  out[0] = hit.type;
  out[1] = hit.subCode;
  StoreLe64(out + 2, hit.start);
  StoreLe64(out + 10, hit.size);
}

void ReadCommon(const uint8_t* bytes, ScanHit& hit) {
  hit = ScanHit{};
  hit.type = bytes[0];
  hit.subCode = bytes[1];
  hit.start = LoadLe64(bytes + 2);
  hit.size = LoadLe64(bytes + 10);
}

}  // namespace

ScanHitShortBytes WriteScanHitShortBytes(const ScanHit& hit) {
  ScanHitShortBytes out{};
  WriteCommon(hit, out.data());
  return out;
}

bool ReadScanHitShortBytes(const uint8_t* bytes, size_t size, ScanHit& hit) {
  if (!bytes || size < kScanHitShortFileSize) return false;
  ReadCommon(bytes, hit);
  return true;
}
