// Event reports to the report server, and the orderly fatal stop.
//
// Every report is one binary packet on a fresh TCP connection to port 7000 of the report
// endpoint, sent at once on the caller's thread or queued for the report-sender thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kEventPacketSize = 1104;
constexpr uint32_t kCrashPacketHeaderSize = 74;
constexpr uint32_t kMaxCrashDumpBytes = 262144;
constexpr uint16_t kReportPort = 7000;
constexpr const char* kProgramVersion = "7.3.6";

// EventReportPacket as it goes on the wire (little-endian, byte-packed).
struct EventReportPacket {
  uint32_t code = 0;
  std::string identity;  // ANSI (UTF-8 here), at most 64 bytes
  std::string text;      // at most 1024 bytes
};
std::array<std::byte, kEventPacketSize> EncodeEventReportPacket(const EventReportPacket& packet);
bool DecodeEventReportPacket(const std::byte* data, size_t size, EventReportPacket& out);

// CrashDumpPacket: header of 74 bytes and the dump file's bytes.
std::vector<std::byte> EncodeCrashDumpPacket(const std::string& dumpName,
                                             const std::vector<std::byte>& dump);

void SendEventReport(uint32_t code, const std::u16string& text, bool queued);
void SendEventReportOnce(const std::u16string& text);
std::string BuildReportText(const std::u16string& text);
void QueueReportPacket(const std::byte* packet, uint32_t length);
void StartReportSendThread();
bool SendReportPacket(const std::byte* packet, uint32_t length, uint16_t port);
bool CanSendReport(const std::byte* packet, uint32_t length);

// The orderly end of the program's work (does not exit by itself).
void ReportFatalError(const std::u16string& text);
// The orderly fatal stop: journal, report, then the process ends with the exit code.
[[noreturn]] void ReportException(int exitCode, const std::u16string& text);
