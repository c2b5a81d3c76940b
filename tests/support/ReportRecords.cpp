/*
 * Reads back two binary formats: fixed-size event packets and crash records made of sections. Both
 * use the little-endian readers GetU32 and GetU64. An event packet must pass the shared header
 * check and then yields a code and two NUL-terminated texts. A crash record checks its own header,
 * then walks its sections, each a type and a length followed by a body. Each decoder fills a local
 * result and moves it into `out` only on success, so a failed decode leaves `out` as it was.
 */
#include "support/ReportRecords.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

uint32_t GetU32(const std::byte* p) {
  uint32_t v = 0;
  // Little-endian: p[3] is shifted in first and ends as the top byte, so the bytes 01 00 00 00
  // give 1.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
// The low word is at p and the high word at p + 4.
uint64_t GetU64(const std::byte* p) { return GetU32(p) | (static_cast<uint64_t>(GetU32(p + 4)) << 32); }

bool HasHeader(const std::byte* packet, uint32_t length, uint8_t type) {
  // The length field is compared with the size the caller expects, not with the buffer size.
  return std::memcmp(packet + kReportMagicOffset, "KRW ", 4) == 0 && GetU32(packet + kReportLengthOffset) == length &&
         packet[kReportTypeOffset] == std::byte{type} && packet[kReportVersionOffset] == std::byte{kReportFormatVersion};
}

// The text up to its NUL inside a field; false when the field holds no NUL.
bool ReadTerminated(const std::byte* field, size_t fieldSize, std::string& out) {
  const std::byte* end = std::find(field, field + fieldSize, std::byte{0});
  if (end == field + fieldSize) return false;
  out.assign(reinterpret_cast<const char*>(field), static_cast<size_t>(end - field));
  return true;
}

}  // namespace

bool DecodeEventReportPacket(const std::byte* data, size_t size, EventReportPacket& out) {
  if (data == nullptr || size != kEventPacketSize ||
      !HasHeader(data, kEventPacketSize, kReportTypeEvent)) {
    return false;
  }
  EventReportPacket decoded;
  decoded.code = GetU32(data + kEventCodeOffset);
  if (!ReadTerminated(data + kEventIdentityOffset, kEventIdentityField, decoded.identity) ||
      !ReadTerminated(data + kEventTextOffset, kEventTextField, decoded.text)) {
    return false;
  }
  out = std::move(decoded);
  return true;
}

bool DecodeCrashRecord(const std::byte* data, size_t size, CrashRecord& out) {
  if (!data || size < kCrashRecordHeaderSize || std::memcmp(data, "UNCR", 4) != 0) return false;
  // The version and header size are 16-bit little-endian values at bytes 4 to 7. The section count
  // is at byte 8, and the total size at byte 12 must equal `size` exactly.
  const uint32_t version = static_cast<uint8_t>(data[4]) | static_cast<uint8_t>(data[5]) << 8;
  const uint32_t headerSize = static_cast<uint8_t>(data[6]) | static_cast<uint8_t>(data[7]) << 8;
  const uint32_t sections = GetU32(data + 8);
  if (version != kCrashRecordVersion || headerSize != kCrashRecordHeaderSize || GetU32(data + 12) != size) {
    return false;
  }
  CrashRecord record;
  size_t pos = kCrashRecordHeaderSize;
  for (uint32_t s = 0; s < sections; ++s) {
    // Writing size - pos instead of pos + header cannot wrap, because every earlier step keeps pos
    // at most size.
    if (size - pos < kCrashSectionHeaderSize) return false;
    const uint32_t type = GetU32(data + pos);
    const size_t length = GetU32(data + pos + 4);
    pos += kCrashSectionHeaderSize;
    // The same form guards the body, so a length near 2^32 is rejected instead of wrapping pos.
    if (size - pos < length) return false;
    const std::byte* body = data + pos;
    CrashCapture& c = record.capture;
    switch (type) {
      case kCrashSectionFault:
        if (length != kCrashFaultSectionSize) return false;
        c.signal = static_cast<int32_t>(GetU32(body));
        c.code = static_cast<int32_t>(GetU32(body + 4));
        c.faultAddress = GetU64(body + 8);
        c.threadId = GetU32(body + 16);
        c.processId = GetU32(body + 20);
        c.unixTime = GetU64(body + 24);
        break;
      case kCrashSectionRegisters: {
        if (length < 8) return false;
        c.arch = GetU32(body);
        c.registerCount = GetU32(body + 4);
        // The count is bounded before it indexes registers. The length must be 8 plus 8 per
        // register, so 3 registers need length 32.
        if (c.registerCount > kCrashMaxRegisters || length != 8 + 8 * static_cast<size_t>(c.registerCount)) return false;
        for (uint32_t i = 0; i < c.registerCount; ++i) c.registers[i] = GetU64(body + 8 + 8 * i);
        break;
      }
      case kCrashSectionStack:
        if (length < 8) return false;
        // The first 8 bytes of the body are the stack's address, and the rest are the stack's
        // bytes. A repeated section overwrites the earlier one.
        record.stackAddress = GetU64(body);
        c.stackPointer = record.stackAddress;
        record.stack.assign(body + 8, body + length);
        break;
      case kCrashSectionMaps:
        record.maps.assign(reinterpret_cast<const char*>(body), length);
        break;
      case kCrashSectionBuildId:
        record.buildId.assign(body, body + length);
        break;
      default:
        break;  // a later format's section
    }
    pos += length;
  }
  // Bytes left after the last counted section reject the record.
  if (pos != size) return false;
  out = std::move(record);
  return true;
}
