// LZNT1 units as NTFS stores compressed data: chunks stored as they are and compressed, back
// references that overlap what they write, where the distance/length split moves, and damage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Recover/Lznt1.h"

namespace {

std::vector<uint8_t> Chunk(bool compressed, const std::vector<uint8_t>& body) {
  const uint16_t header = static_cast<uint16_t>((compressed ? 0xB000 : 0x3000) | (body.size() - 1));
  std::vector<uint8_t> out{static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> Join(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(Lznt1, UnitsDecodeAndDamageIsRefused) {
  // "abc" then a reference 3 back of 9 bytes (distance bits 4 at position 3: token (2 << 12) | 6).
  const std::vector<uint8_t> abcRepeat = {0x08, 'a', 'b', 'c', 0x06, 0x20};
  // Past 16 bytes of output the distance takes 5 bits: at position 20, 20 back for 4 bytes.
  std::vector<uint8_t> far = {0x00};
  for (int i = 0; i < 8; ++i) far.push_back(static_cast<uint8_t>('A' + i));
  far.push_back(0x00);
  for (int i = 8; i < 16; ++i) far.push_back(static_cast<uint8_t>('A' + i));
  far.push_back(0x10);
  for (int i = 16; i < 20; ++i) far.push_back(static_cast<uint8_t>('A' + i));
  const uint16_t farToken = static_cast<uint16_t>(((20 - 1) << 11) | (4 - 3));
  far.push_back(static_cast<uint8_t>(farToken));
  far.push_back(static_cast<uint8_t>(farToken >> 8));
  std::string farText;
  for (int i = 0; i < 20; ++i) farText += static_cast<char>('A' + i);
  farText += "ABCD";

  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    bool ok;
    std::string head;  // the first bytes of chunk 0
    std::string second;  // the first bytes of chunk 1 (4 KiB on)
  };
  const Case cases[] = {
      {"overlapping reference", Chunk(true, abcRepeat), true, "abcabcabcabc", ""},
      {"distance of 5 bits", Chunk(true, far), true, farText, ""},
      {"a stored chunk, then a compressed one at 4 KiB", Join({Chunk(false, std::vector<uint8_t>(4096, 'z')), Chunk(true, abcRepeat)}), true, "zzzz", "abcabcabcabc"},
      {"end marker", Join({Chunk(true, abcRepeat), {0, 0}, Chunk(true, abcRepeat)}), true, "abcabc", ""},
      {"reference before the chunk", Chunk(true, {0x01, 0x06, 0x20}), false, "", ""},
      {"chunk longer than the input", [] { auto c = Chunk(true, {0x08, 'a', 'b', 'c', 0x06, 0x20}); c.resize(5); return c; }(), false, "", ""},
      {"reference running past 4 KiB", Chunk(true, {0x02, 'a', 0xFF, 0x0F, 0x02, 'b', 0xFF, 0x0F}), false, "", ""},
  };
  std::vector<uint8_t> out(16 * 4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecodeLznt1Unit(c.input.data(), c.input.size(), out.data(), out.size()), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(c.head.size())), c.head);
    if (!c.second.empty()) {
      EXPECT_EQ(std::string(out.begin() + 4096, out.begin() + 4096 + static_cast<long>(c.second.size())), c.second);
    }
  }
  // Seventeen chunks cannot stand in a unit of sixteen.
  std::vector<uint8_t> many;
  for (int i = 0; i < 17; ++i) many = Join({many, Chunk(true, abcRepeat)});
  EXPECT_FALSE(DecodeLznt1Unit(many.data(), many.size(), out.data(), out.size()));
}
