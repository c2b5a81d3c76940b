/*
 * Keeps the installed table of file-system openers behind a seam and answers lookups on it: the
 * row for a record kind, and the row that claims a boot sector. Both claim lookups go through
 * FirstClaim, which asks every row in table order. The first claim is kept, and each later one is
 * traced through TraceSecondClaim. Until SetFileSystemOpeners installs a table, the row list is
 * empty and every lookup returns null.
 */
#include "DiskAccess/FileSystemOpener.h"

#include <string>

#include "Base/Seams.h"
#include "Base/Trace.h"
#include "DiskAccess/PartitionTable.h"

namespace {

Seam<const FileSystemOpeners*> g_openers{"FileSystemOpeners", SeamSide::kEngine};

// Every row's test runs, so that a second claim on the sector is traced; the first claim is the
// one taken. claim returns `none` for a sector that is not the row's.
template <typename Claim>
const FileSystemOpener* FirstClaim(const char16_t* test, uint32_t none, uint32_t& value, Claim claim) {
  // The result is reset first, so a sector that no row claims leaves the caller with the none
  // value.
  value = none;
  const FileSystemOpener* taken = nullptr;
  for (const FileSystemOpener& row : ListFileSystemOpeners()) {
    const uint32_t v = claim(row);
    if (v == none) continue;
    if (taken == nullptr) {
      taken = &row;
      value = v;
    } else {
      // The loop keeps going after a claim, so a third claimant is traced as well.
      TraceSecondClaim(u"Boot sector claimed", *taken, row, test);
    }
  }
  return taken;
}

}  // namespace

const FileSystemOpeners* SetFileSystemOpeners(const FileSystemOpeners* openers) { return g_openers.Set(openers); }

std::span<const FileSystemOpener> ListFileSystemOpeners() {
  const FileSystemOpeners* openers = g_openers.Get();
  // A null table, or a table with null rows, gives an empty span.
  if (openers == nullptr || openers->rows == nullptr) return {};
  return {openers->rows, openers->count};
}

const FileSystemOpener* OpenerOfKind(uint32_t fsKind) {
  // Rows with a single kind fill fsKinds[1] with kFsKindNone, so without this check a lookup for
  // none would return the first such row.
  if (fsKind == kFsKindNone) return nullptr;
  for (const FileSystemOpener& row : ListFileSystemOpeners()) {
    if (row.fsKinds[0] == fsKind || row.fsKinds[1] == fsKind) return &row;
  }
  return nullptr;
}

const FileSystemOpener* OpenerOfNamedBoot(const void* sector, uint32_t& kind) {
  return FirstClaim(u"named volume", kFsKindNone, kind,
                    [sector](const FileSystemOpener& row) { return row.namedBootKind(sector); });
}

const FileSystemOpener* OpenerOfFoundBoot(const void* sector, uint8_t& hitType) {
  uint32_t type = kStructureNone;
  // The hit type is widened here so FirstClaim can use kStructureNone as its none value; it is
  // narrowed back below.
  const FileSystemOpener* row = FirstClaim(u"found sector", kStructureNone, type, [sector](const FileSystemOpener& r) {
    return static_cast<uint32_t>(r.foundBootHitType(sector));
  });
  hitType = static_cast<uint8_t>(type);
  return row;
}

bool ClaimsBootSector(const FileSystemOpener& row, const void* sector) {
  // When the named-boot test claims the sector, the found-boot test is not called.
  return row.namedBootKind(sector) != kFsKindNone || row.foundBootHitType(sector) != kStructureNone;
}

void TraceSecondClaim(std::u16string_view what, const FileSystemOpener& taken, const FileSystemOpener& other,
                      std::u16string_view how) {
  Trace(std::u16string(what) + u" by " + taken.name + u" and by " + other.name + u" (" + std::u16string(how) +
        u"): " + taken.name + u" taken");
}
