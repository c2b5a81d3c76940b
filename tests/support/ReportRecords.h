// Reading back what the program sends its makers, as the report server and the crash-record tools
// do: event report packets and crash records. The program itself only writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Base/CrashReport.h"
#include "Base/EventReport.h"

// False unless the bytes are exactly one event packet: 1104 bytes, magic, length 1104, type 1,
// version 1, and both texts terminated inside their fields.
bool DecodeEventReportPacket(const std::byte* data, size_t size, EventReportPacket& out);

// A crash record read back.
struct CrashRecord {
  CrashCapture capture;
  uint64_t stackAddress = 0;
  std::vector<std::byte> stack;
  std::string maps;
  std::vector<std::byte> buildId;
};
// False unless the bytes are one whole record whose sections all lie inside it.
bool DecodeCrashRecord(const std::byte* data, size_t size, CrashRecord& out);
