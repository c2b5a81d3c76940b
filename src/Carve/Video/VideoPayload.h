// The extra data of the MP4/MOV video hits (types 201 to 206) and their file forms.
//
// A video hit owns one payload by its type: a MoovRecord (201), an MdatRecord (202) or a
// SampleArrayList (203 to 206). The scan-save file keeps them in fixed little-endian forms:
//   MoovRecord      56 bytes: u64 position, u32 atom size, u32 creation (PackedTimestamp),
//                   32 reserved bytes, u32 duration, a 4-byte pointer slot written as zeros;
//                   the moov's sample array list follows it.
//   MdatRecord      16 bytes: u64 position, u64 size.
//   SampleArrayList u32 count c, then c arrays of u32 n, n u32 values, 5 spare bytes (4n + 9).
// A moov whose sample offsets reach past 4 GiB (a file that large) is written with its arrays in
// the wide form, u64 values (8n + 9), told by the hit's sub-code byte in the file
// (kMoovWideFormSubCode; in memory it stays 5).
// The records are read over byte spans; the sample array lists are read by the scan-save reader
// (LoadSampleArrays), which checks every count against what the file holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Video hit types of the MP4/MOV scan.
constexpr uint32_t kHitFtyp = 200;         // ftyp at a sector start; size = the atom's size
constexpr uint32_t kHitMoov = 201;         // MoovRecord when sub-code 5
constexpr uint32_t kHitMdat = 202;         // MdatRecord
constexpr uint32_t kHitFrameChains = 203;  // chains of length-prefixed units of 32 MiB from a block
constexpr uint32_t kHitLength20 = 204;     // 4-aligned length words of 32, 36 or 40 in a block
constexpr uint32_t kHitLength2 = 205;      // length words of 2 in a block
constexpr uint32_t kHitStartCode = 206;    // 00 00 01 start codes in a block

// A counted array of positions: in memory 64-bit values (sample offsets of files beyond 4 GiB);
// in files u32 values. The five spare bytes are carried through save and load as they are.
struct CountedArray {
  std::vector<uint64_t> values;
  std::array<uint8_t, 5> spare{};
};

// The list of counted arrays that moov records and candidate hits carry; it owns its arrays.
struct SampleArrayList {
  std::vector<std::unique_ptr<CountedArray>> arrays;
};

// Null when v holds fewer than `minimum` values; else the array, its first `minimum` spare bytes
// (at most 5) holding the low bytes of values 0 to minimum - 1.
std::unique_ptr<CountedArray> MakeCountedArray(const std::vector<uint64_t>& v, uint32_t minimum);
// Appends the array (a null array is ignored), making the list when there is none.
void AppendSampleArray(std::unique_ptr<SampleArrayList>& list, std::unique_ptr<CountedArray> array);

struct MoovRecord {
  uint64_t position = 0;  // byte position of the moov atom on the device
  uint32_t atomSize = 0;
  uint32_t creation = 0;  // PackedTimestamp of the recording time; 0 unknown
  std::array<uint8_t, 32> reserved{};
  uint32_t duration = 0;  // whole seconds
  std::unique_ptr<SampleArrayList> samples;  // one array: the file offset of every video sample
};

struct MdatRecord {
  uint64_t position = 0;  // byte position of the mdat atom on the device
  uint64_t size = 0;      // the 32-bit size, or the 64-bit largesize
};

// ---- Ownership of hit extra data ----

bool IsVideoPayloadType(uint32_t type);
// Releases the payload of a video hit of that type (null is allowed).
void FreeVideoPayload(uint32_t type, void* extra);

// ---- File forms ----

constexpr size_t kMoovRecordFileSize = 56;
constexpr size_t kMdatRecordFileSize = 16;
// An array whose file block (4n + 9 bytes) would take this or more is not written.
constexpr uint64_t kMaxArrayFileBlock = 0x800000;

void AppendMoovRecordBytes(const MoovRecord& record, std::vector<uint8_t>& out);
// False when fewer than 56 bytes are given; the record's samples are left untouched.
bool ReadMoovRecordBytes(const uint8_t* bytes, size_t size, MoovRecord& out);
void AppendMdatRecordBytes(const MdatRecord& record, std::vector<uint8_t>& out);
bool ReadMdatRecordBytes(const uint8_t* bytes, size_t size, MdatRecord& out);

constexpr uint8_t kMoovWideFormSubCode = 0x85;
// Whether an array of the list stands in the file only in the wide form (a value of 2^32 or more).
bool SampleArraysNeedWideForm(const SampleArrayList* list);
// Arrays that cannot stand in the file (a block of 8 MiB or more, or, but in the wide form, a
// value of 2^32 or more) are neither written nor counted. A missing list is written as a count of 0.
void AppendSampleArraysBytes(const SampleArrayList* list, std::vector<uint8_t>& out, bool wide = false);
size_t SampleArraysFileSize(const SampleArrayList* list, bool wide = false);
