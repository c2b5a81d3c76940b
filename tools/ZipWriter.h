// A minimal zip writer for the configuration package: the same members always give the same
// bytes (fixed time stamp, fixed attributes, no extra fields), so two builds of the package are
// byte-identical.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ZipMember {
  std::string name;           // stored as given ('/' separators, ASCII)
  std::vector<uint8_t> data;
};

// The archive of the members in the given order. Each member is deflated when that makes it
// smaller, else stored. The end record carries `comment` (at most 65535 bytes).
std::vector<uint8_t> BuildZip(const std::vector<ZipMember>& members, std::string_view comment = {});

// Little-endian writers shared with the package tests.
void PutLe16(std::vector<uint8_t>& out, uint16_t v);
void PutLe32(std::vector<uint8_t>& out, uint32_t v);
