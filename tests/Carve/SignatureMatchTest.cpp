/*
 * Checks the sector signature matcher against sectors built byte by byte. Each table row gets a
 * sector that must match it and a near miss that must not. Other tests cover guards and
 * alternative forms, overlaps where the earlier row wins, runs of exFAT directory sectors, the
 * look-ahead SectorStartsHit, and random sectors. MatchSectorSignature writes a type through its
 * reference argument, and LastMatchedSignatureRow reports which row matched. The exFAT run state
 * lives in the globals LastExfatDirSector and LastExfatDirSectorEnded, which carry over between
 * calls, so the sector numbers passed and their order decide the results.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Carve/Formats/FileCheckers.h"
#include "Carve/Scan/SignatureMatch.h"
#include "ScanSave/EngineSeams.h"

namespace {

using Sector = std::array<uint8_t, 512>;

// A sector filled with a neutral byte (no row looks at 'z' in byte 0) and bytes placed at offsets.
Sector Make(std::initializer_list<std::pair<int, std::string>> parts, uint8_t fill = 'z') {
  // The array starts uninitialised, so the fill must come before any part is copied in.
  Sector s;
  s.fill(fill);
  // Parts are copied in order, so a later part overwrites an earlier one where they overlap;
  // nothing checks that an offset plus its length stays within 512.
  for (const auto& [at, bytes] : parts) std::memcpy(s.data() + at, bytes.data(), bytes.size());
  return s;
}

// Builds bytes from ints, so zero and high bytes can be placed; a std::string made from a literal
// would stop at its first zero byte.
std::string B(std::initializer_list<int> bytes) {
  std::string out;
  // Each int is cut to one char, so B({0x4C, 0x4E, 2, 0}) gives four bytes, the last of them zero.
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// row is what LastMatchedSignatureRow must report for match and type is what the matcher must
// write; nearMiss must leave some other row, or none, as the last match.
struct RowCase {
  int row;
  uint8_t type;
  Sector match;
  Sector nearMiss;
};

// A FAT32 table's first sector: media mark, end-of-chain, one chain 2 -> 3 -> end.
Sector Fat32First() {
  Sector s{};
  // Four 32-bit entries fill bytes 0 to 15; entry 2, which holds the chain's 3, is at bytes 8 to
  // 11.
  const uint32_t entries[] = {0x0FFFFFF8, 0x0FFFFFFF, 3, 0x0FFFFFFF};
  std::memcpy(s.data(), entries, sizeof entries);
  return s;
}

// One exFAT file entry set (file, stream extension, one name entry) at entry index 0.
Sector ExfatSet(uint8_t firstType = 0x85) {
  // Entries are 32 bytes apart (offsets 0, 32, 64), and the secondary count of 2 covers the two
  // entries after the first.
  Sector s{};
  s[0] = firstType;
  s[1] = 2;  // secondary count
  s[32] = 0xC0;
  s[32 + 3] = 1;  // name length
  s[64] = 0xC1;
  s[64 + 2] = 'a';
  return s;
}

// An exFAT root: label, bitmap, up-case table, then a file set.
Sector ExfatRoot() {
  Sector s{};
  s[0] = 0x83;
  s[1] = 1;
  s[2] = 'X';
  s[32] = 0x81;
  s[64] = 0x82;
  const Sector set = ExfatSet();
  // 96 bytes is the three entries of the set, copied into entries 3 to 5 after the label, bitmap
  // and up-case entries.
  std::memcpy(s.data() + 96, set.data(), 96);
  return s;
}

// Most near misses change one byte of the pattern, usually the last one checked, so a row that
// compares too few bytes still matches its near miss.
std::vector<RowCase> Rows() {
  const std::string ole = B({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
  std::vector<RowCase> rows = {
      {3, 36, Make({{0, ole}}), Make({{0, ole.substr(0, 7) + "\x01"}})},
      {4, 77, Make({{4, "Standard J"}}), Make({{4, "Standard K"}})},
      {5, 78, Make({{0, B({0, 1, 0, 0})}, {4, "Standard ACE DB"}}), Make({{0, B({0, 1, 0, 0})}, {4, "Standard ACE Dx"}})},
      {6, 39, Make({{0, "ITSF"}, {8, B({0x60})}}), Make({{0, "ITSF"}, {8, B({0x61})}})},
      {7, 40, Make({{0, "%PDF-1."}}), Make({{0, "%PDF-2."}})},
      {8, 41, Make({{0, B({0x4C, 0x4E, 2, 0})}}), Make({{0, B({0x4C, 0x4E, 3, 0})}})},
      {9, 42, Make({{0, B({1, 0xC3, 0x5B, 0x50})}}), Make({{0, B({1, 0xC3, 0x5B, 0x51})}})},
      {10, 43, Make({{0, "\xEF\xBB\xBFMIME-"}}), Make({{0, "\xEF\xBB\xBFMIMEx"}})},
      {11, 43, Make({{0, "MIME-Ver"}}), Make({{0, "MIME-Vex"}})},
      {12, 43, Make({{0, "From:"}}), Make({{0, "From;"}})},
      {13, 44, Make({{0, "\x89PNG\r\n\x1A\n"}}), Make({{0, "\x89PNG\r\n\x1A\r"}})},
      {14, 45, Make({{0, "GIF89a"}}), Make({{0, "GIF88a"}})},
      {15, 86, Make({{0, B({0x1A, 0x45, 0xDF, 0xA3})}}), Make({{0, B({0x1A, 0x45, 0xDF, 0xA4})}})},
      {16, 84, Make({{0, "MSCF"}, {4, B({0, 0, 0, 0})}}), Make({{0, "MSCF"}, {4, B({0, 0, 0, 1})}})},
      {17, 84, Make({{0, "ISc("}}), Make({{0, "ISc)"}})},
      {18, 145, Make({{0, "MCVL"}}), Make({{0, "MCVM"}})},
      {19, 164, Make({{0, "\xEF\xBB\xBF{\\rtf1"}}), Make({{0, "{\\rtf2"}})},
      {20, 46, Make({{0, B({0xFF, 0xD8, 0xFF, 0xE1})}}), Make({{0, B({0xFF, 0xD8, 0xFF, 0xE2})}})},
      {21, 88, Make({{0, B({1})}, {4, B({0x47, 0x40, 0, 0x10})}}), Make({{0, B({2})}, {4, B({0x47, 0x40, 0, 0x10})}})},
      {22, 143, Make({{0, B({0x47, 0x48, 0x10, 0x11, 0, 0, 1})}}), Make({{0, B({0x47, 0x48, 0x10, 0x11, 0, 0, 2})}})},
      {23, 47, Make({{0, B({'8', 'B', 'P', 'S', 0, 1, 0, 0})}}), Make({{0, B({'8', 'B', 'P', 'S', 0, 2, 0, 0})}})},
      {24, 48, Make({{0, "BM"}, {7, B({0})}, {9, B({0})}, {14, B({0x28, 0})}}),
       Make({{0, "BM"}, {7, B({0})}, {9, B({0})}, {14, B({0x29, 0})}})},
      {25, 51, Make({{0, B({'M', 'M', 0, 0x2A})}}), Make({{0, B({'M', 'M', 0, 0x2B})}})},
      {26, 144, Make({{0, "FUJIFILM"}}), Make({{0, "FUJIFILX"}})},
      {27, 54, Make({{0, B({'I', 'D', '3', 3})}}), Make({{0, B({'I', 'D', '3', 5})}})},
      {28, 57, Make({{0, "MThd"}}), Make({{0, "MThe"}})},
      {29, 108, Make({{0, B({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11})}}),
       Make({{0, B({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x12})}})},
      {30, 59, Make({{0, B({0xFF, 0xE3, 0x20, 0xC0})}}), Make({{0, B({0xFF, 0xE3, 0x20, 0xC1})}})},
      {31, 55, Make({{0, "OggS"}}), Make({{0, "OggT"}})},
      {32, 56, Make({{0, "MAC "}}), Make({{0, "MAC_"}})},
      {33, 60, Make({{0, B({0x37, 0x7A, 0xBC, 0xAF, 0x27})}}), Make({{0, B({0x37, 0x7A, 0xBC, 0xAF, 0x28})}})},
      {34, 61, Make({{0, B({'P', 'K', 3, 4})}}), Make({{0, B({'P', 'K', 5, 6})}})},
      {35, 62, Make({{0, B({'R', 'a', 'r', '!', 0x1A, 7, 0})}}), Make({{0, B({'R', 'a', 'r', '!', 0x1A, 7, 1})}})},
      {36, 63, Make({{0, B({0x5F, 0x27, 0xA8, 0x89})}}), Make({{0, B({0x5F, 0x27, 0xA8, 0x88})}})},
      {37, 64, Make({{0, B({'F', 'L', 'V', 1})}}), Make({{0, B({'F', 'L', 'V', 2})}})},
      {38, 65, Make({{0, B({'.', 'r', 'a', 0xFD, 0, 4})}}), Make({{0, B({'.', 'r', 'a', '?', 0, 4})}})},
      {39, 66, Make({{0, ".RMF"}}), Make({{0, ".RMG"}})},
      {40, 147, Make({{0, "RIFF"}}), Make({{0, "RIFX"}})},
      {41, 69, Make({{4, "ftypM4A "}}), Make({{4, "ftyqM4A "}})},
      {42, 82, Make({{0, B({0, 0, 1, 0xBA, 0x44, 0, 4, 0})}}), Make({{0, B({0, 0, 1, 0xBA, 0x44, 0, 5, 0})}})},
      {43, 74, Make({{0, B({'M', 'Z', 0x90, 0, 3, 0})}}), Make({{0, B({'M', 'Z', 0x90, 3, 3, 0})}})},
      {44, 75, Make({{0, B({'A', 'C', '1', '0', '2', '7', 0, 0})}}), Make({{0, B({'A', 'C', '1', '0', '2', '7', 0, 1})}})},
      {45, 146, Make({{0, B({0xC5, 0xD0, 0xD3, 0xC6, 0x1E, 0, 0, 0})}}),
       Make({{0, B({0xC5, 0xD0, 0xD3, 0xC6, 0x1D, 0, 0, 0})}})},
      {46, 80, Make({{0, "Micr"}, {28, "orks"}}), Make({{0, "Micr"}, {28, "orkz"}})},
      {47, 81, Make({{0, "\xEF\xBB\xBF\r"}, {28, " Sol"}}), Make({{0, "\xEF\xBB\xBF\r"}, {28, " Som"}})},
      {48, 163, Make({{0, "<Ui xmln"}}), Make({{0, "<Ui xmlm"}})},
      {49, 79, Make({{0, "l ve"}}), Make({{0, "l vf"}})},
      {50, 79, Make({{0, "<script"}}), Make({{0, "<scripx"}})},
      {51, 79, Make({{0, B({0xFF, 0xFE, '<', 0})}}), Make({{0, B({0xFF, 0xFE, '<', 1})}})},
      {52, 148, Make({{0, B({0xCA, 0xFE, 0xBA, 0xBE})}}), Make({{0, B({0xCA, 0xFE, 0xBA, 0xBF})}})},
      {56, 79, Make({{0, "\r\n\r\n<!DOCTYPE html>"}}), Make({{0, "\r\n\r\n<!DOCTYx html>"}})},
  };
  Sector fatMiss = Fat32First();
  // Byte 8 is the low byte of entry 2, so the chain now starts with 1 instead of 3.
  fatMiss[8] = 1;  // entry 2 = 1 is not a cluster
  rows.push_back({53, 228, Fat32First(), fatMiss});
  Sector rootMiss = ExfatRoot();
  // Puts a second label entry where the up-case entry was.
  rootMiss[64] = 0x83;
  rows.push_back({54, 231, ExfatRoot(), rootMiss});
  Sector setMiss = ExfatSet();
  setMiss[32] = 0xC1;  // a name entry where the stream extension belongs
  rows.push_back({55, 231, ExfatSet(), setMiss});
  return rows;
}

class SignatureMatchTest : public ::testing::Test {
 protected:
  // Resets the exFAT run before each test so that a run left by an earlier test cannot turn a hit
  // into a continuation.
  void SetUp() override {
    LastExfatDirSector = 0;
    LastExfatDirSectorEnded = false;
  }
};

// The formats add their rows at start-up (the test program starts the engine as the programs do):
// a row left out, or one keyed by a wrong byte, never meets the sectors it should match.
TEST_F(SignatureMatchTest, EveryRowMatchesItsSectorAndNotItsNearMiss) {
  for (const RowCase& c : Rows()) {
    uint8_t type = 0;
    // Sector numbers far apart, so no exFAT sector continues another.
    const uint64_t at = 1000 + 10 * static_cast<uint64_t>(c.row);
    // Row 3 checks sector 1030 and its near miss 1035, so no two sectors checked here are
    // adjacent.
    EXPECT_TRUE(MatchSectorSignature(c.match.data(), type, at)) << "row " << c.row;
    EXPECT_EQ(type, c.type) << "row " << c.row;
    EXPECT_EQ(LastMatchedSignatureRow(), c.row) << "row " << c.row;
    type = 0;
    // The result is not checked, since a near miss may match another row; the test does rely on a
    // failed match no longer leaving c.row as the last row.
    MatchSectorSignature(c.nearMiss.data(), type, at + 5);
    EXPECT_NE(LastMatchedSignatureRow(), c.row) << "near miss of row " << c.row;
  }
}

TEST_F(SignatureMatchTest, GuardsAndAlternativeForms) {
  struct Case {
    const char* name;
    Sector sector;
    bool matches;
    uint8_t type;
  };
  // Cases that do not match still expect type 234, so the matcher must write that value on a miss
  // rather than leave the 0.
  const Case cases[] = {
      {"zero sector", Sector{}, false, 234},
      {"four zero bytes hide ftyp", Make({{0, B({0, 0, 0, 0})}, {4, "ftypisom"}}), false, 234},
      {"eight 7F", Make({{0, std::string(8, '\x7F')}}), false, 234},
      {"3gp brand", Make({{4, "ftyp3gp4"}}), true, 68},
      {"M4V brand", Make({{4, "ftypM4V "}}), true, 71},
      {"mmp4 brand", Make({{4, "ftypmmp4"}}), true, 72},
      {"other brand is mov", Make({{4, "ftypqt  "}}), true, 67},
      {"Solu project", Make({{0, "Micr"}, {24, "Solu"}}), true, 81},
      {"Micr without words falls through", Make({{0, "Micr"}}), false, 234},
      {"xml declaration after ten breaks", Make({{0, std::string(10, '\n') + "<?xml"}}), true, 79},
      {"eleven breaks are too many", Make({{0, std::string(11, '\n') + "<?xml"}}), false, 234},
      {"html in capitals", Make({{0, "<HTML>"}}), true, 79},
      {"xs schema", Make({{0, "<xs:schema"}}), true, 79},
      {"AC1027 with other bytes", Make({{0, "AC1027xy"}}), false, 234},
      {"AC1009", Make({{0, B({'A', 'C', '1', '0', '0', '9', 0, 0})}}), true, 75},
      {"tiff II*", Make({{0, B({'I', 'I', 0x2A, 0})}}), true, 51},
      {"GIF87a", Make({{0, "GIF87a"}}), true, 45},
      {"markup after a byte-order mark", Make({{0, B({0xEF, 0xBB, 0xBF, '<'})}}), true, 79},
  };
  for (const Case& c : cases) {
    uint8_t type = 0;
    // Every case uses sector 7; none of them is an exFAT sector, so the run state plays no part.
    EXPECT_EQ(MatchSectorSignature(c.sector.data(), type, 7), c.matches) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
}

TEST_F(SignatureMatchTest, FirstMatchWinsWhereRowsOverlap) {
  struct Case {
    const char* name;
    Sector sector;
    int row;
    uint8_t type;
  };
  // Each sector here satisfies more than one row, and the expected row shows which one the matcher
  // must report, for instance the ftyp row 41 ahead of the MZ row 43.
  const Case cases[] = {
      {"Standard J beats the zero-led Access row", Make({{0, B({0, 1, 0, 0})}, {4, "Standard Jet DB"}}), 4, 77},
      {"rtf after a bom beats the bom rows", Make({{0, "\xEF\xBB\xBF{\\rtf1"}}), 19, 164},
      {"ftyp beats MZ", Make({{0, B({'M', 'Z', 0, 0})}, {4, "ftypisom"}}), 41, 72},
      {"an exFAT root is row 54, not the entry-set row", ExfatRoot(), 54, 231},
      {"xml declaration row 49 before markup row 56", Make({{0, "<?xml version"}}), 49, 79},
  };
  for (const Case& c : cases) {
    uint8_t type = 0;
    EXPECT_TRUE(MatchSectorSignature(c.sector.data(), type, 3)) << c.name;
    EXPECT_EQ(LastMatchedSignatureRow(), c.row) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
}

TEST_F(SignatureMatchTest, ARunOfExfatDirectorySectorsGivesOneHitUntilAnEndMark) {
  // Full sectors: five sets, then a set that goes on into the next sector.
  Sector full{};
  // Five sets fill bytes 0 to 479; the file entry at 480 declares two secondaries that would fall
  // in the next sector, so this sector never holds an end mark.
  for (int k = 0; k < 5; ++k) std::memcpy(full.data() + 96 * k, ExfatSet().data(), 96);
  full[480] = 0x85;
  full[481] = 2;
  // A folder ends in the sector whose last entry is the end mark: the next sector begins another
  // folder (small folders back to back), even right after it.
  const Sector ends = ExfatSet();
  struct Step {
    uint64_t sector;
    const Sector* bytes;
    bool hit;
  };
  // Trace: 500 starts a run (hit); 501 follows it (no hit); 502 follows and ends the run; 503 is
  // adjacent but starts a new folder after the end (hit); 504 hits because 503 also ended; 505
  // continues and ends; 510 is not adjacent (hit).
  const Step steps[] = {{500, &full, true},  {501, &full, false}, {502, &ends, false}, {503, &ends, true},
                        {504, &full, true},  {505, &ends, false}, {510, &full, true}};
  for (const Step& step : steps) {
    uint8_t type = 0;
    // A hit counts only when the type written is 231, so a match of some other row would not pass.
    EXPECT_EQ(MatchSectorSignature(step.bytes->data(), type, step.sector) && type == 231, step.hit)
        << "sector " << step.sector;
  }
  // 510 is the last sector of the run, and full holds no end mark, so the run is not marked as
  // ended.
  EXPECT_EQ(LastExfatDirSector, 510u);
  EXPECT_FALSE(LastExfatDirSectorEnded);
}

// The look-ahead of the text checkers: every row's sector starts a hit and its near miss answers
// as the matcher does, and a sector that continues a run of exFAT directory sectors (no hit of the
// matcher) still counts, while the matcher's run state stays as it was.
TEST_F(SignatureMatchTest, SectorStartsHitAgreesWithTheMatcherAndLeavesItsStateAlone) {
  for (const RowCase& c : Rows()) {
    // Sector 7000 is far from every sector used before it, so each row's sector should start a hit
    // on its own bytes.
    EXPECT_TRUE(SectorStartsHit(c.match.data(), 7000)) << "row " << c.row;
    // Clearing the run means the near miss at 9000 is judged by its bytes alone, not as part of a
    // run left by an earlier row.
    LastExfatDirSector = 0;
    uint8_t type = 0;
    const bool matched = MatchSectorSignature(c.nearMiss.data(), type, 9000);
    EXPECT_EQ(SectorStartsHit(c.nearMiss.data(), 9000), matched) << "near miss of row " << c.row;
  }
  const Sector zero{};
  EXPECT_FALSE(SectorStartsHit(zero.data(), 1));
  Sector full{};
  for (int k = 0; k < 5; ++k) std::memcpy(full.data() + 96 * k, ExfatSet().data(), 96);
  full[480] = 0x85;
  full[481] = 2;
  uint8_t type = 0;
  // The matcher at 600 starts a run and records 600 as its last sector.
  ASSERT_TRUE(MatchSectorSignature(full.data(), type, 600));
  // Sector 601 continues the run, which the matcher would not report as a hit, but the look-ahead
  // still counts it and must not move LastExfatDirSector.
  EXPECT_TRUE(SectorStartsHit(full.data(), 601));
  EXPECT_EQ(LastExfatDirSector, 600u);
  // The state still says 600, so the matcher sees 601 as a continuation; had SectorStartsHit
  // recorded 601, this would be judged a repeat instead.
  EXPECT_FALSE(MatchSectorSignature(full.data(), type, 601));  // the run goes on: no hit
}

TEST_F(SignatureMatchTest, RandomSectorsMatchOnlyWhatARowReallyHolds) {
  // A fixed seed gives the same 20000 sectors on every run, so any failure can be repeated.
  std::mt19937_64 random(42);
  Sector s;
  for (int n = 0; n < 20000; ++n) {
    // Each byte takes the low 8 bits of one 64-bit draw.
    for (auto& b : s) b = static_cast<uint8_t>(random());
    uint8_t type = 0;
    if (MatchSectorSignature(s.data(), type, n)) {
      // A random match can only come from the short rows; re-testing the same bytes agrees.
      uint8_t again = 0;
      // Clearing the run keeps an exFAT match from the first call from making the second call a
      // continuation; sector 2^20 is above every n used.
      LastExfatDirSector = 0;
      EXPECT_TRUE(MatchSectorSignature(s.data(), again, 1u << 20));
      EXPECT_EQ(type, again);
    }
  }
}

}  // namespace
