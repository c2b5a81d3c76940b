/*
 * Checks the MD5 code against known digests through both entry points: CMd5::Digest returns
 * upper-case hex, and Md5OfBuffer writes the same 32 digits as UTF-16. It also checks that a
 * reused CMd5 gives independent results, and how a raw 16-byte digest is formatted as hex.
 */
#include "Base/Md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The test suite of RFC 1321, appendix A.5, in the upper-case form the package check compares.
TEST(Md5, Rfc1321VectorsInUpperCase) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& [input, digest] : cases) {
    CMd5 md5;
    // The input is streamed with any failure so the failing vector can be told apart.
    EXPECT_EQ(md5.Digest(input.data(), static_cast<uint32_t>(input.size())), digest) << input;
    std::u16string wide;
    EXPECT_TRUE(Md5OfBuffer(input.data(), static_cast<uint32_t>(input.size()), wide));
    EXPECT_EQ(wide.size(), 32u);
    // Narrowing each char16_t back to char is lossless here because hex digits are ASCII.
    EXPECT_EQ(std::string(wide.begin(), wide.end()), digest);
  }
}

TEST(Md5, DigestsAreIndependentValues) {
  CMd5 md5;
  // The second call on the same object must not continue the first message; "a" still gives its
  // own vector.
  const std::string first = md5.Digest("a", 1);
  const std::string second = md5.Digest("abc", 3);
  EXPECT_EQ(first, "0CC175B9C0F1B6A831C399E269772661");
  EXPECT_NE(first, second);
  const uint8_t bytes[16] = {0x00, 0x01, 0x0A, 0xF0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x9C};
  // Each byte becomes two upper-case digits with its leading zero kept, for example 0x0A to "0A"
  // and 0x00 to "00".
  EXPECT_EQ(Md5HexDigest(bytes), "00010AF0FF000000000000000000009C");
}

}  // namespace
