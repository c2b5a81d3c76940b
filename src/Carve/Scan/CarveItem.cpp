/*
 * Keeps a table of 256 slots per format hook, indexed by type: end checkers, preview readers, end
 * witnesses, inner-start checks and head checks. Setters store into the slot of a type below 256
 * and ignore any larger type; lookups answer null or false for one. Every checker read goes
 * through LocateItemBytes, which turns the item's offset and wanted count into a sector range and
 * either places the bytes inside the data, records the range the item must wait for, or refuses.
 * CopyItemBytes copies and counts the bytes, and ViewCarveItemBytes points at them in place.
 */
#include "Carve/Scan/CarveItem.h"

#include <array>
#include <atomic>
#include <cstring>

namespace {

// Checkers are registered once at start-up and read by the handler thread.
std::array<std::atomic<CarveChecker>, 256> g_checkers{};
std::array<std::atomic<PreviewTextReader>, 256> g_previewReaders{};
std::array<std::atomic<CarvedEndWitness>, 256> g_endWitnesses{};
std::array<std::atomic<CarvedInnerStartCheck>, 256> g_innerStartChecks{};
std::array<std::atomic<CarvedHeadCheck>, 256> g_headChecks{};
// Running total of CopyItemBytes' copies; relaxed order, as it is a counter that orders no other
// data.
std::atomic<uint64_t> g_bytesCopied{0};

}  // namespace

void SetCarveChecker(uint32_t type, CarveChecker checker) {
  if (type < g_checkers.size()) g_checkers[type].store(checker);
}

bool HasCarveChecker(uint32_t type) { return type < g_checkers.size() && g_checkers[type].load() != nullptr; }

uint32_t ParseFileByType(const uint8_t* data, uint32_t length, CarveItem& item, uint64_t firstSector) {
  CarveChecker checker = item.type < g_checkers.size() ? g_checkers[item.type].load() : nullptr;
  // A type without a checker also stores kCarveNoChecker in item.result, so a later look at the
  // item sees it.
  item.result = checker ? checker(item, data, length, firstSector) : kCarveNoChecker;
  return item.result;
}

void SetCarvedEndWitness(uint32_t type, CarvedEndWitness witness) {
  if (type < g_endWitnesses.size()) g_endWitnesses[type].store(witness);
}

CarvedEndWitness CarvedEndWitnessOf(uint32_t type) {
  return type < g_endWitnesses.size() ? g_endWitnesses[type].load() : nullptr;
}

void SetCarvedInnerStartCheck(uint32_t type, CarvedInnerStartCheck check) {
  if (type < g_innerStartChecks.size()) g_innerStartChecks[type].store(check);
}

CarvedInnerStartCheck CarvedInnerStartCheckOf(uint32_t type) {
  return type < g_innerStartChecks.size() ? g_innerStartChecks[type].load() : nullptr;
}

void SetCarvedHeadCheck(uint32_t type, CarvedHeadCheck check) {
  if (type < g_headChecks.size()) g_headChecks[type].store(check);
}

CarvedHeadCheck CarvedHeadCheckOf(uint32_t type) {
  return type < g_headChecks.size() ? g_headChecks[type].load() : nullptr;
}

namespace {

// The range test of every read: kCarveCopied with `at` the position of the item's bytes inside the
// data, else 3 (needed range set) or 6.
uint32_t LocateItemBytes(CarveItem& item, uint32_t length, uint64_t firstSector, uint64_t& at) {
  const uint64_t o = item.offset;
  const uint64_t c = item.wanted;
  // A read of nothing or of more than 64 MiB is refused before any sum is made.
  if (c == 0 || c > kMaxCarveRead) return kCarveFailed;
  // Offsets come from the data the checker parsed: sums that would wrap are refused.
  if (o > UINT64_MAX - c || (o + c) / 512 > UINT64_MAX - item.start) return kCarveFailed;
  // a and b are the first and last sector the read touches: start 100, offset 1000, wanted 100
  // give a = 100 + 1 = 101 and b = 100 + 1611 / 512 - 1 = 102.
  const uint64_t a = item.start + o / 512;
  const uint64_t b = item.start + (o + c + 511) / 512 - 1;
  const uint64_t dataSectors = length / 512;
  // A read that ends before the data's first sector cannot be served from this data and is refused
  // rather than waited for.
  if (b < firstSector) return kCarveFailed;
  // Also taken when the data's last sector would overflow 64 bits; then the read is waited for
  // unless it starts more than 64 GiB past firstSector.
  if (dataSectors == 0 || firstSector > UINT64_MAX - dataSectors) {
    // No whole sector of data: everything lies after it.
    if (a >= firstSector && a - firstSector > kMaxCarveWaitSectors) return kCarveFailed;
    item.neededFirst = a;
    item.neededLast = b;
    return kCarveNeedsData;
  }
  const uint64_t last = firstSector + dataSectors - 1;
  // A start more than kMaxCarveWaitSectors (64 GiB) past the data's last sector is refused instead
  // of waited for.
  if (a > last && a - last > kMaxCarveWaitSectors) return kCarveFailed;
  // A read partly outside the data waits for its whole range: with data sectors 100 to 199 and a
  // read of 199 to 200, the item waits for 199 to 200.
  if (a < firstSector || b > last) {
    item.neededFirst = a;
    item.neededLast = b;
    return kCarveNeedsData;
  }
  // The sector's distance from firstSector times 512, plus the offset inside that sector: for the
  // example above with firstSector 100, (101 - 100) * 512 + 1000 % 512 = 1000.
  at = (a - firstSector) * 512 + o % 512;
  return kCarveCopied;
}

}  // namespace

uint32_t CopyItemBytes(void* destination, CarveItem& item, const uint8_t* data, uint32_t length,
                       uint64_t firstSector) {
  if (!destination) return kCarveFailed;
  uint64_t at = 0;
  const uint32_t result = LocateItemBytes(item, length, firstSector, at);
  if (result == kCarveCopied) {
    // Only a located read copies; on 3 or 6 the destination is left as it was and nothing is
    // counted.
    std::memcpy(destination, data + at, item.wanted);
    g_bytesCopied.fetch_add(item.wanted, std::memory_order_relaxed);
  }
  return result;
}

uint64_t CarveBytesCopied() { return g_bytesCopied.load(std::memory_order_relaxed); }

uint32_t ViewCarveItemBytes(const uint8_t*& view, CarveItem& item, const uint8_t* data, uint32_t length,
                            uint64_t firstSector) {
  // Cleared first, so every result but kCarveCopied leaves the view null.
  view = nullptr;
  uint64_t at = 0;
  const uint32_t result = LocateItemBytes(item, length, firstSector, at);
  if (result == kCarveCopied) view = data + at;
  return result;
}

uint32_t ReadCarveItemBytes(void* destination, CarveItem& item, const uint8_t* data, uint32_t length,
                            uint64_t firstSector) {
  return CopyItemBytes(destination, item, data, length, firstSector);
}

void SetPreviewTextReader(uint32_t type, PreviewTextReader reader) {
  if (type < g_previewReaders.size()) g_previewReaders[type].store(reader);
}

bool ExtractPreviewText(const uint8_t* data, uint32_t length, uint32_t type, std::u16string& text) {
  // Null data, under 1024 bytes, or a type past the table is refused before any reader is looked
  // up.
  if (!data || length < 1024 || type >= g_previewReaders.size()) return false;
  PreviewTextReader reader = g_previewReaders[type].load();
  return reader && reader(data, length, type, text);
}

bool HasPreviewTextReader(uint32_t type) {
  return type < g_previewReaders.size() && g_previewReaders[type].load() != nullptr;
}
