// ASF (WMV, WMA): top-level objects of a 16-byte GUID and a little-endian 64-bit size that covers
// the object header.
#include <algorithm>
#include <array>

#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/MediaCheckers.h"
#include "DiskAccess/LeBytes.h"

namespace {

// State word.
constexpr int kWalked = 0;  // objects walked

constexpr uint32_t kObjectHeader = 24;

using Guid = std::array<uint8_t, 16>;

// A GUID in its binary form: the first three fields little-endian, the last eight bytes as written.
constexpr Guid MakeGuid(uint32_t a, uint16_t b, uint16_t c, uint64_t d) {
  return Guid{static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a >> 16),
              static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8),
              static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(d >> 56),
              static_cast<uint8_t>(d >> 48), static_cast<uint8_t>(d >> 40), static_cast<uint8_t>(d >> 32),
              static_cast<uint8_t>(d >> 24), static_cast<uint8_t>(d >> 16), static_cast<uint8_t>(d >> 8),
              static_cast<uint8_t>(d)};
}

// The object GUIDs a top-level walk accepts, in the order they are tested.
constexpr Guid kObjectGuids[] = {
    MakeGuid(0xB7DC0791, 0xA9B7, 0x11CF, 0x8EE600C00C205365),  // stream properties
    MakeGuid(0x75B22636, 0x668E, 0x11CF, 0xA6D900AA0062CE6C),  // data
    MakeGuid(0x8CABDCA1, 0xA947, 0x11CF, 0x8EE400C00C205365),  // file properties
    MakeGuid(0x75B22630, 0x668E, 0x11CF, 0xA6D900AA0062CE6C),  // header
    MakeGuid(0x20FB5700, 0x5B55, 0x11CF, 0xA8FD00805F5C442B),
    MakeGuid(0x75B22633, 0x668E, 0x11CF, 0xA6D900AA0062CE6C),
    MakeGuid(0x86D15240, 0x311D, 0x11D0, 0xA3A400A0C90348F6),
    MakeGuid(0x86D15241, 0x311D, 0x11D0, 0xA3A400A0C90348F6),
    MakeGuid(0x33000890, 0xE5B1, 0x11CF, 0x89F400A0C90349CB),  // simple index
    MakeGuid(0xD6E229D3, 0x35DA, 0x11D1, 0x903400A0C90349BE),
    MakeGuid(0x5FBF03B5, 0xA92E, 0x11CF, 0x8EE300C00C205365),  // header extension
    MakeGuid(0xABD3D211, 0xA9BA, 0x11CF, 0x8EE600C00C205365),
    MakeGuid(0x1806D474, 0xCADF, 0x4509, 0xA4BA9AABCB96AAE8),
    MakeGuid(0x7BF875CE, 0x468D, 0x11D1, 0x8D82006097C9A2B2),
    MakeGuid(0xD2D0A440, 0xE307, 0x11D2, 0x97F000A0C95EA850),
    MakeGuid(0xD6E229DC, 0x35DA, 0x11D1, 0x903400A0C90349BE),
    MakeGuid(0x7C4346A9, 0xEFE0, 0x4BFC, 0xB229393EDE415C85),
    MakeGuid(0xC5F8CBEA, 0x5BAF, 0x4877, 0x8467AA8C44FA4CCA),
    MakeGuid(0x14E6A5CB, 0xC672, 0x4332, 0x8399A96952065B5A),
    MakeGuid(0x26F18B5D, 0x4584, 0x47EC, 0x9F5F0E651F0452C9),
    MakeGuid(0xD9AADE20, 0x7C17, 0x4F9C, 0xBC288555DD98E2A2),
    MakeGuid(0xD6E229DF, 0x35DA, 0x11D1, 0x903400A0C90349BE),
    MakeGuid(0xA08649CF, 0x4775, 0x4670, 0x8A166E35357566CD),
    MakeGuid(0xD4FED15B, 0x88D3, 0x454F, 0x81F0ED5C45999E24),
    MakeGuid(0x2211B3FB, 0xBD23, 0x11D2, 0xB4B700A0C955FC6E),
    MakeGuid(0x298AE614, 0x2622, 0x4C17, 0xB935DAE07EE9289C),
    MakeGuid(0x2211B3FC, 0xBD23, 0x11D2, 0xB4B700A0C955FC6E),
    MakeGuid(0x1EFB1A30, 0x0B62, 0x11D0, 0xA39B00A0C90348F6),
    MakeGuid(0xF487CD01, 0xA951, 0x11CF, 0x8EE600C00C205365),
    MakeGuid(0x9A04F079, 0x9840, 0x4286, 0xAB92E65BE0885F95),
};
static_assert(std::size(kObjectGuids) == 30);

bool IsObjectGuid(const uint8_t* p) {
  return std::any_of(std::begin(kObjectGuids), std::end(kObjectGuids),
                     [p](const Guid& g) { return std::equal(g.begin(), g.end(), p); });
}

}  // namespace

uint32_t GetAsfFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  for (;;) {
    const uint8_t* w = nullptr;
    const uint32_t read = ViewItemWindow(w, item, kObjectHeader, data, length, firstSector);
    if (read != kCarveCopied) return read;
    // Object sizes are 64-bit: a data object above 4 GiB keeps its high half.
    const uint64_t size = LoadLe64(w + 16);
    if (size == 0 || !IsObjectGuid(w) || item.offset > UINT64_MAX - size) break;
    if (item.state[kWalked] < UINT32_MAX) ++item.state[kWalked];
    item.offset += size;
  }
  if (item.state[kWalked] <= 1) return kCarveFailed;
  item.size = item.offset;
  return kCarveSizeKnown;
}

// ---- Registration ----

namespace {

// The first eight bytes of the header object's GUID.
SignatureRowResult AsfRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8) ? SignatureFound(type, kTypeWmv) : kRowNo;
}

}  // namespace

void RegisterAsfFormat() {
  AddSignatureRow(29, {0x30}, AsfRow);
  SetCarveChecker(kTypeWmv, GetAsfFileSize);
}
