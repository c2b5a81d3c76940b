#include "ConfigPackage.h"

#include <md5.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {

void PutUnit(std::vector<uint8_t>& out, uint32_t unit) {
  out.push_back(static_cast<uint8_t>(unit));
  out.push_back(static_cast<uint8_t>(unit >> 8));
}

void PutCodePoint(std::vector<uint8_t>& out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    PutUnit(out, 0xD800 + (cp >> 10));
    PutUnit(out, 0xDC00 + (cp & 0x3FF));
  } else {
    PutUnit(out, cp);
  }
}

}  // namespace

std::vector<uint8_t> MakeConfigText(std::string_view utf8) {
  std::vector<uint8_t> out;
  PutUnit(out, 0xFEFF);
  size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<uint8_t>(utf8[i]);
    if (b == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (b == '\n') {
      PutUnit(out, '\r');
      PutUnit(out, '\n');
      ++i;
      continue;
    }
    uint32_t cp = 0;
    int extra = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      extra = 3;
    } else {
      throw std::runtime_error("configuration text is not UTF-8");
    }
    if (utf8.size() - i - 1 < static_cast<size_t>(extra))
      throw std::runtime_error("configuration text ends inside a character");
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<uint8_t>(utf8[i + k]);
      if ((c & 0xC0) != 0x80) throw std::runtime_error("configuration text is not UTF-8");
      cp = (cp << 6) | (c & 0x3F);
    }
    PutCodePoint(out, cp);
    i += 1 + extra;
  }
  return out;
}

std::vector<uint8_t> BuildPlainPackage(std::vector<ZipMember> members) {
  std::sort(members.begin(), members.end(),
            [](const ZipMember& a, const ZipMember& b) { return a.name < b.name; });
  std::vector<uint8_t> plain = BuildZip(members);
  // The scramble works on 16-bit words: one byte of end-record comment makes the length even
  // and keeps the archive a valid zip.
  if (plain.size() % 2 != 0) plain = BuildZip(members, " ");
  return plain;
}

void XorWords(std::vector<uint8_t>& bytes, uint16_t scramble) {
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    bytes[i] ^= static_cast<uint8_t>(scramble);
    bytes[i + 1] ^= static_cast<uint8_t>(scramble >> 8);
  }
}

std::string Md5Upper(const std::vector<uint8_t>& bytes) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, bytes.data(), bytes.size());
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5Final(digest, &ctx);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : digest) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  return text;
}

BuiltPackage ScramblePackage(const std::vector<uint8_t>& plain, uint16_t scramble) {
  if (plain.size() % 2 != 0 || plain.size() > 0xFFFFFFFFu)
    throw std::runtime_error("the plain package must have an even length below 4 GiB");
  if (scramble == 0) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, plain.data(), plain.size());
    uint8_t digest[MD5_DIGEST_LENGTH];
    MD5Final(digest, &ctx);
    scramble = static_cast<uint16_t>(digest[0] | (digest[1] << 8));
    if (scramble == 0) scramble = 0xA55A;
  }
  BuiltPackage package;
  package.stored = plain;
  XorWords(package.stored, scramble);
  package.size = static_cast<uint32_t>(package.stored.size());
  package.digest = Md5Upper(package.stored);
  package.scramble = scramble;
  return package;
}

std::string PackageCheckHeader(const BuiltPackage& package) {
  char scramble[16];
  std::snprintf(scramble, sizeof scramble, "0x%04X", package.scramble);
  std::string text;
  text += "// Check values of the configuration package that this build made (written by the\n";
  text += "// package tool; do not edit). Integrity checks, not security.\n";
  text += "#pragma once\n\n#include <cstdint>\n\n";
  text += "constexpr uint32_t kPackageSize = " + std::to_string(package.size) + ";\n";
  text += "constexpr const char16_t* kPackageDigest = u\"" + package.digest + "\";\n";
  text += "constexpr uint16_t kPackageScramble = " + std::string(scramble) + ";\n";
  return text;
}
