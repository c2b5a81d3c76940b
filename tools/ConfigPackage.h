// Building the configuration package "Recovery.dat": the members are zipped in name order, the
// archive is padded to an even length, and every little-endian 16-bit word is XORed with the
// scramble value. The application checks the stored bytes by their size and upper-case MD5
// digest before it unscrambles them. Scramble and digest are integrity checks, not security.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ZipWriter.h"

struct BuiltPackage {
  std::vector<uint8_t> stored;  // the bytes of Recovery.dat
  uint32_t size = 0;
  std::string digest;           // upper-case MD5 of `stored`
  uint16_t scramble = 0;
};

// A configuration text as the application reads it: UTF-16LE with the byte-order character first
// and CR LF line ends, made from UTF-8 text with LF (or CR LF) line ends.
std::vector<uint8_t> MakeConfigText(std::string_view utf8);

// The plain archive of the members sorted by name, padded to an even length through the end
// record's comment.
std::vector<uint8_t> BuildPlainPackage(std::vector<ZipMember> members);

// Scrambles a plain archive of even length. A scramble of 0 derives the value from the archive's
// digest, so the same members always give the same package.
BuiltPackage ScramblePackage(const std::vector<uint8_t>& plain, uint16_t scramble = 0);

// XORs each little-endian 16-bit word with the value.
void XorWords(std::vector<uint8_t>& bytes, uint16_t scramble);

std::string Md5Upper(const std::vector<uint8_t>& bytes);

// The C++ header that carries the check values into the application.
std::string PackageCheckHeader(const BuiltPackage& package);
