/*
 * Builds the payloads that video hits own, releases them by hit type, and writes and reads their
 * fixed little-endian file forms. Each record writer matches its reader byte for byte. The
 * sample-array writer, the wide-form test and the size function all filter arrays with the same
 * FitsFileForm test, so the written count, the bytes and the predicted size agree.
 */
#include "Carve/Video/VideoPayload.h"

#include <algorithm>
#include <cstring>

#include "Base/CheckedHeap.h"
#include "DiskAccess/LeBytes.h"

namespace {

// Least significant byte first: 0x01020304 is written as 04 03 02 01.
void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutLe64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An empty array counts as narrow.
bool Narrow(const CountedArray& array) {
  return std::all_of(array.values.begin(), array.values.end(), [](uint64_t v) { return v <= UINT32_MAX; });
}

// Whether the array can stand in the file: a block below 8 MiB, and u32 values but in the wide form.
bool FitsFileForm(const CountedArray& array, bool wide) {
  // The block is 4 count bytes, the values, and 5 spare bytes. For example, 2,097,150 narrow
  // values give 8,388,609 bytes, which is at least 0x800000, so that array is left out.
  if ((wide ? 8 : 4) * static_cast<uint64_t>(array.values.size()) + 9 >= kMaxArrayFileBlock) return false;
  return wide || Narrow(array);
}

}  // namespace

std::unique_ptr<CountedArray> MakeCountedArray(const std::vector<uint64_t>& v, uint32_t minimum) {
  if (v.size() < minimum) return nullptr;
  auto array = std::make_unique<CountedArray>();
  array->values = v;
  // Only the first min(minimum, 5) spare bytes are filled; the rest stay zero.
  for (uint32_t i = 0; i < minimum && i < array->spare.size(); ++i) array->spare[i] = static_cast<uint8_t>(v[i]);
  return array;
}

void AppendSampleArray(std::unique_ptr<SampleArrayList>& list, std::unique_ptr<CountedArray> array) {
  if (!array) return;
  if (!list) list = std::make_unique<SampleArrayList>();
  list->arrays.push_back(std::move(array));
}

bool IsVideoPayloadType(uint32_t type) { return type >= kHitMoov && type <= kHitStartCode; }

// Types 203 to 206 all own a SampleArrayList. Any other type's payload is released with FreeMem.
void FreeVideoPayload(uint32_t type, void* extra) {
  if (!extra) return;
  if (type == kHitMoov) {
    delete static_cast<MoovRecord*>(extra);
  } else if (type == kHitMdat) {
    delete static_cast<MdatRecord*>(extra);
  } else if (type >= kHitFrameChains && type <= kHitStartCode) {
    delete static_cast<SampleArrayList*>(extra);
  } else {
    FreeMem(extra);
  }
}

// 8 + 4 + 4 + 32 + 4 + 4 = 56 bytes, matching kMoovRecordFileSize. The sample list is not written
// here.
void AppendMoovRecordBytes(const MoovRecord& record, std::vector<uint8_t>& out) {
  PutLe64(out, record.position);
  PutLe32(out, record.atomSize);
  PutLe32(out, record.creation);
  out.insert(out.end(), record.reserved.begin(), record.reserved.end());
  PutLe32(out, record.duration);
  PutLe32(out, 0);  // the pointer slot
}

bool ReadMoovRecordBytes(const uint8_t* bytes, size_t size, MoovRecord& out) {
  if (!bytes || size < kMoovRecordFileSize) return false;
  out.position = LoadLe64(bytes);
  out.atomSize = LoadLe32(bytes + 8);
  out.creation = LoadLe32(bytes + 12);
  std::memcpy(out.reserved.data(), bytes + 16, out.reserved.size());
  // Offset 48 follows the 16 header bytes and the 32 reserved bytes. The pointer slot at offset 52
  // is not read.
  out.duration = LoadLe32(bytes + 48);
  return true;
}

void AppendMdatRecordBytes(const MdatRecord& record, std::vector<uint8_t>& out) {
  PutLe64(out, record.position);
  PutLe64(out, record.size);
}

bool ReadMdatRecordBytes(const uint8_t* bytes, size_t size, MdatRecord& out) {
  if (!bytes || size < kMdatRecordFileSize) return false;
  out.position = LoadLe64(bytes);
  out.size = LoadLe64(bytes + 8);
  return true;
}

// An array too large even in the wide form is dropped anyway, so it does not call for the wide
// form.
bool SampleArraysNeedWideForm(const SampleArrayList* list) {
  if (!list) return false;
  return std::any_of(list->arrays.begin(), list->arrays.end(),
                     [](const auto& array) { return array && !Narrow(*array) && FitsFileForm(*array, true); });
}

void AppendSampleArraysBytes(const SampleArrayList* list, std::vector<uint8_t>& out, bool wide) {
  uint32_t count = 0;
  if (list) {
    // Counts only the arrays that the loop below writes, so the count matches the body.
    for (const auto& array : list->arrays) count += array && FitsFileForm(*array, wide) ? 1 : 0;
  }
  PutLe32(out, count);
  if (!list) return;
  for (const auto& array : list->arrays) {
    if (!array || !FitsFileForm(*array, wide)) continue;
    PutLe32(out, static_cast<uint32_t>(array->values.size()));
    for (uint64_t v : array->values) {
      if (wide) {
        PutLe64(out, v);
      } else {
        // This cast loses nothing, because FitsFileForm has already required every value to fit in
        // 32 bits.
        PutLe32(out, static_cast<uint32_t>(v));
      }
    }
    out.insert(out.end(), array->spare.begin(), array->spare.end());
  }
}

// Example: one narrow array of 3 values gives 4 + (4 × 3 + 9) = 25 bytes.
size_t SampleArraysFileSize(const SampleArrayList* list, bool wide) {
  size_t size = 4;
  if (!list) return size;
  for (const auto& array : list->arrays) {
    if (array && FitsFileForm(*array, wide)) size += (wide ? 8 : 4) * array->values.size() + 9;
  }
  return size;
}
