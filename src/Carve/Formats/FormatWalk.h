// What the walking file-end checkers share: how far a walk may go, how a walk that breaks ends,
// the look at a whole small file from its first byte, and where a text file's text ends.
//
// A walk follows the units of a format (chunks, pages, blocks, tracks) from the file's start. It
// ends where the format says the file ends (a trailer unit, a unit count, a size field). Where the
// units break off before that (the rest of the file was overwritten or lies elsewhere), the file is
// cut after the last whole unit, so that it holds no bytes that are not its own; a walk that broke
// before its first units fails the item.
#pragma once

#include <cstdint>

#include "Carve/Scan/CarveItem.h"

// A walk reaches no farther than the gap rule would size a file (0x384000 sectors, 1800 MiB): a
// file longer than that is not followed to its end.
constexpr uint64_t kMaxWalkReach = uint64_t{0x384000} * 512;
// The largest unit a checker looks at whole: a unit this large and the chunk it starts in fit the
// tail buffer's eight chunks, so a waiting item is always served.
constexpr uint32_t kMaxViewedUnit = 0x2000000;  // 32 MiB

// The units broke off at the item's offset: with more than `minUnits` walked the file ends there
// (5); otherwise the item fails (6).
uint32_t EndBrokenWalk(CarveItem& item, uint32_t walked, uint32_t minUnits);

// The file from its first byte: as much of it as the data holds, at least `atLeast` bytes and at
// most `cap` (atLeast above cap fails). 1 with `view` and `viewed` set, or 3 and 6 as
// ViewCarveItemBytes answers. Sets the item's offset to 0 and its wanted count to the size viewed.
uint32_t ViewFileStart(const uint8_t*& view, uint64_t& viewed, CarveItem& item, uint64_t atLeast, uint64_t cap,
                       const uint8_t* data, uint32_t length, uint64_t firstSector);

// Where the text of a file viewed from its first byte at `text` (its first sector is
// `startSector`) ends, searching [from, viewed): the first byte that no text holds (NUL, a control
// character other than tab, line feed, form feed and carriage return), or the first sector after
// the file's first that starts another hit. `unitWidth` is 1 for 8-bit and UTF-8 texts, 2 for
// UTF-16 little-endian (a unit whose high byte is 0 is read as that character). Returns `viewed`
// when the text goes on to the end of the view.
uint64_t FindTextEnd(const uint8_t* text, uint64_t viewed, uint64_t from, uint64_t startSector, uint32_t unitWidth);

// The end of a text file's trailer in text[0..textEnd) (8-bit or UTF-8 text), one line end after
// it included; 0 when the trailer is not there.
using TextTrailerFinder = uint64_t (*)(const uint8_t* text, uint64_t textEnd);

// The checker of a text format: the file is looked at from its first byte (at most 32 MiB) and
// ends after its trailer (`trailer`, null for a format without one; texts in UTF-16, which begin
// FF FE, are not searched for one), or else where its text ends. A text that goes on past 32 MiB
// keeps the gap rule (0). State word 0: the bytes it wants to look at next.
uint32_t GetTextFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector,
                         TextTrailerFinder trailer);

// `at` and, when text[at..end) begins with a line end (CR LF, LF or CR), the position after it.
uint64_t AfterLineEnd(const uint8_t* text, uint64_t end, uint64_t at);
