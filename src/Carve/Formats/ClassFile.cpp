// Java class files: CA FE BA BE, the version, then the constant pool, the class's names and
// interfaces, its fields and methods (each with attributes) and its own attributes. The class
// ends with its last attribute. The walk looks at the file from its first byte (class files are
// small: at most 32 MiB are looked at). The same four bytes begin Mach-O universal binaries, whose
// second word is a small count where a class file has its version: they keep the gap rule.
#include <algorithm>

#include "Carve/Formats/BeBytes.h"
#include "Carve/Formats/EndCheckers.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/FormatWalk.h"
#include "Carve/Formats/MediaCheckers.h"

namespace {

constexpr int kClassWanted = 0;  // state word: bytes the walk wants to look at

constexpr uint32_t kClassFirstMajor = 45;   // JDK 1.0
constexpr uint32_t kClassLastMajor = 100;
constexpr uint64_t kClassMaxSize = kMaxViewedUnit;

// A bounded reader over the view. `need` is set to the bytes a read past the view wanted.
struct ClassReader {
  const uint8_t* d;
  uint64_t size;
  uint64_t at = 0;
  uint64_t need = 0;
  bool Skip(uint64_t n) {
    if (n > size - at) {
      need = at + n;
      return false;
    }
    at += n;
    return true;
  }
  bool U16(uint32_t& v) {
    if (size - at < 2) return Skip(2);
    v = LoadBe16(d + at);
    at += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (size - at < 4) return Skip(4);
    v = LoadBe32(d + at);
    at += 4;
    return true;
  }
};

enum class ClassWalk { kEnd, kNeedMore, kBroken };

// The attributes of a member or of the class: a count, then name index, length and bytes each.
bool SkipAttributes(ClassReader& r) {
  uint32_t count = 0;
  if (!r.U16(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    if (!r.Skip(2) || !r.U32(length) || !r.Skip(length)) return false;
  }
  return true;
}

// Bytes of a constant pool entry after its tag; 0 for a tag that does not exist.
uint32_t ConstantBytes(uint8_t tag) {
  switch (tag) {
    case 7: case 8: case 16: case 19: case 20:  // class, string, method type, module, package
      return 2;
    case 15:                                     // method handle
      return 3;
    case 3: case 4: case 9: case 10: case 11: case 12: case 17: case 18:
      return 4;
    case 5: case 6:                              // long, double (two pool slots)
      return 8;
    default:
      return 0;
  }
}

ClassWalk WalkClass(ClassReader& r) {
  uint32_t pool = 0;
  if (!r.Skip(8) || !r.U16(pool)) return ClassWalk::kNeedMore;
  if (pool == 0) return ClassWalk::kBroken;
  for (uint32_t i = 1; i < pool; ++i) {
    if (!r.Skip(1)) return ClassWalk::kNeedMore;
    const uint8_t tag = r.d[r.at - 1];
    if (tag == 1) {  // UTF-8 text: a length, then the bytes
      uint32_t n = 0;
      if (!r.U16(n) || !r.Skip(n)) return ClassWalk::kNeedMore;
      continue;
    }
    const uint32_t n = ConstantBytes(tag);
    if (n == 0) return ClassWalk::kBroken;
    if (!r.Skip(n)) return ClassWalk::kNeedMore;
    if (tag == 5 || tag == 6) ++i;
  }
  uint32_t interfaces = 0;
  if (!r.Skip(6) || !r.U16(interfaces) || !r.Skip(uint64_t{interfaces} * 2)) return ClassWalk::kNeedMore;
  for (int members = 0; members < 2; ++members) {  // fields, then methods
    uint32_t count = 0;
    if (!r.U16(count)) return ClassWalk::kNeedMore;
    for (uint32_t i = 0; i < count; ++i) {
      if (!r.Skip(6) || !SkipAttributes(r)) return ClassWalk::kNeedMore;
    }
  }
  return SkipAttributes(r) ? ClassWalk::kEnd : ClassWalk::kNeedMore;
}

}  // namespace

uint32_t GetClassFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  uint32_t& wanted = item.state[kClassWanted];
  for (;;) {
    const uint8_t* view = nullptr;
    uint64_t viewed = 0;
    const uint32_t read = ViewFileStart(view, viewed, item, std::max<uint32_t>(wanted, 8), kClassMaxSize, data,
                                        length, firstSector);
    if (read != kCarveCopied) return read;
    const uint32_t major = LoadBe16(view + 6);
    if (major < kClassFirstMajor || major > kClassLastMajor) {
      item.size = 0;
      return kCarveNoChecker;
    }
    ClassReader reader{view, viewed};
    switch (WalkClass(reader)) {
      case ClassWalk::kEnd:
        item.size = reader.at;
        return kCarveSizeKnown;
      case ClassWalk::kBroken:
        return kCarveFailed;
      case ClassWalk::kNeedMore:
        if (reader.need <= viewed || reader.need > kClassMaxSize) return kCarveFailed;
        wanted = static_cast<uint32_t>(reader.need);
        break;
    }
  }
}

// ---- Registration ----

namespace {

SignatureRowResult ClassRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord(0xCA, 0xFE, 0xBA, 0xBE) ? SignatureFound(type, kTypeClass) : kRowNo;
}

}  // namespace

void RegisterClassFormat() {
  AddSignatureRow(52, {0xCA}, ClassRow);
  SetCarveChecker(kTypeClass, GetClassFileSize);
}
