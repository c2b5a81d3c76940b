/*
 * Converts MTS fragment items to and from their little-endian file form and allocates new ones on
 * the checked heap. Writing always gives the 96-byte second form. Reading takes the 68-byte first
 * form, which stops after the last counters and is marked kMtsRunNoEvidence, or the full 96 bytes.
 */
#include "Carve/Video/MtsFragmentItem.h"

#include <new>
#include <type_traits>

#include "Base/CheckedHeap.h"
#include "DiskAccess/LeBytes.h"

namespace {

constexpr uint16_t kTagMtsFragmentItem = 256;
// Released by FreeMem like any plain hit payload.
static_assert(std::is_trivially_destructible_v<MtsFragmentItem>);

// Byte offsets of the file form. Each counter array takes 16 bytes, so the first form ends at
// kLastCounters + 16 = 68 and the second at kTrailingNulls + 4 = 96. The asserts keep these
// offsets in step with the size constants.
constexpr size_t kState = 0, kStart = 4, kPacketOffset = 12, kLength = 16, kFirstCounters = 24, kEndSector = 40,
                 kLastReadBytes = 48, kLastCounters = 52, kFlags = 68, kFirstArrival = 72, kLastArrival = 76,
                 kStepLow = 80, kStepHigh = 84, kLeadingNulls = 88, kTrailingNulls = 92;
static_assert(kLastCounters + 16 == kMtsFragmentItemFileSize);
static_assert(kTrailingNulls + 4 == kMtsFragmentItemSecondFormSize);

}  // namespace

MtsFragmentItemBytes WriteMtsFragmentItemBytes(const MtsFragmentItem& item) {
  MtsFragmentItemBytes out{};
  StoreLe32(&out[kState], item.state);
  StoreLe64(&out[kStart], item.startSector);
  StoreLe32(&out[kPacketOffset], item.packetOffset);
  StoreLe64(&out[kLength], item.length);
  StoreLe64(&out[kEndSector], item.endSector);
  StoreLe32(&out[kLastReadBytes], item.lastReadBytes);
  for (size_t i = 0; i < 4; ++i) {
    // A counter of -1 (not seen) is stored as 0xFFFFFFFF and comes back as -1 through the int32
    // cast on reading.
    StoreLe32(&out[kFirstCounters + 4 * i], static_cast<uint32_t>(item.firstCounters[i]));
    StoreLe32(&out[kLastCounters + 4 * i], static_cast<uint32_t>(item.lastCounters[i]));
  }
  StoreLe32(&out[kFlags], item.flags);
  StoreLe32(&out[kFirstArrival], item.firstArrival);
  StoreLe32(&out[kLastArrival], item.lastArrival);
  StoreLe32(&out[kStepLow], item.arrivalStepLow);
  StoreLe32(&out[kStepHigh], item.arrivalStepHigh);
  StoreLe32(&out[kLeadingNulls], item.leadingNulls);
  StoreLe32(&out[kTrailingNulls], item.trailingNulls);
  return out;
}

bool ReadMtsFragmentItemBytes(const uint8_t* bytes, size_t size, MtsFragmentItem& out) {
  if (!bytes || (size != kMtsFragmentItemFileSize && size != kMtsFragmentItemSecondFormSize)) return false;
  // Cleared first, so a first-form read leaves the arrival and null fields at zero.
  out = MtsFragmentItem{};
  out.state = LoadLe32(bytes + kState);
  out.startSector = LoadLe64(bytes + kStart);
  out.packetOffset = LoadLe32(bytes + kPacketOffset);
  out.length = LoadLe64(bytes + kLength);
  out.endSector = LoadLe64(bytes + kEndSector);
  out.lastReadBytes = LoadLe32(bytes + kLastReadBytes);
  for (size_t i = 0; i < 4; ++i) {
    out.firstCounters[i] = static_cast<int32_t>(LoadLe32(bytes + kFirstCounters + 4 * i));
    out.lastCounters[i] = static_cast<int32_t>(LoadLe32(bytes + kLastCounters + 4 * i));
  }
  if (size == kMtsFragmentItemFileSize) {
    out.flags = kMtsRunNoEvidence;
    return true;
  }
  out.flags = LoadLe32(bytes + kFlags);
  out.firstArrival = LoadLe32(bytes + kFirstArrival);
  out.lastArrival = LoadLe32(bytes + kLastArrival);
  out.arrivalStepLow = LoadLe32(bytes + kStepLow);
  out.arrivalStepHigh = LoadLe32(bytes + kStepHigh);
  out.leadingNulls = LoadLe32(bytes + kLeadingNulls);
  out.trailingNulls = LoadLe32(bytes + kTrailingNulls);
  return true;
}

MtsFragmentItem* NewMtsFragmentItem() {
  // Built in place on the checked-heap block and trivially destructible, so FreeMem alone releases
  // it.
  return new (AllocMem(sizeof(MtsFragmentItem), kTagMtsFragmentItem)) MtsFragmentItem{};
}
