// Event reports to the report server, and the orderly fatal stop.
//
// Every report is one binary packet on a fresh TCP connection to port 7000 of the report
// endpoint (Base/AppFacts.h), sent at once on the caller's thread or queued for the report-sender
// thread. Nothing is sent when the machine identity text is empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kEventPacketSize = 1104;
constexpr uint32_t kCrashPacketHeaderSize = 74;
constexpr uint32_t kMaxCrashDumpBytes = 262144;  // a dump must be shorter than this
constexpr uint16_t kReportPort = 7000;
constexpr const char* kProgramVersion = "7.3.6";
constexpr uint32_t kProgramBuildNumber = 6122;

// Packet types of the common header; type 0 passes the send gate but is never made.
constexpr uint8_t kReportTypeEvent = 1;
constexpr uint8_t kReportTypeCrashDump = 2;
constexpr uint8_t kReportFormatVersion = 1;

// Wire layout shared by both packets (little-endian, byte-packed): "KRW ", u32 packet length,
// u8 type, u8 format version.
constexpr uint32_t kReportMagicOffset = 0;
constexpr uint32_t kReportLengthOffset = 4;
constexpr uint32_t kReportTypeOffset = 8;
constexpr uint32_t kReportVersionOffset = 9;
// EventReportPacket: u32 event code (unaligned), then two NUL-terminated, zero-padded texts.
constexpr uint32_t kEventCodeOffset = 10;
constexpr uint32_t kEventIdentityOffset = 14;
constexpr uint32_t kEventIdentityField = 65;  // at most 64 bytes of text
constexpr uint32_t kEventTextOffset = 79;
constexpr uint32_t kEventTextField = 1025;  // at most 1024 bytes of text
// The event code that quick open and quick save report under.
constexpr uint32_t kEventProgram = 28;
// CrashDumpPacket: the dump file's name without folder, zero-padded and not terminated when it
// fills the field, then the dump's bytes.
constexpr uint32_t kCrashNameOffset = 10;
constexpr uint32_t kCrashNameField = 64;
static_assert(kEventIdentityOffset + kEventIdentityField == kEventTextOffset);
static_assert(kEventTextOffset + kEventTextField == kEventPacketSize);
static_assert(kCrashNameOffset + kCrashNameField == kCrashPacketHeaderSize);

// The decoded fields of an EventReportPacket. The texts are ANSI on the wire, UTF-8 here.
struct EventReportPacket {
  uint32_t code = 0;
  std::string identity;  // at most 64 bytes
  std::string text;      // at most 1024 bytes
};
// Longer texts are cut to their fields (64 and 1024 bytes).
std::array<std::byte, kEventPacketSize> EncodeEventReportPacket(const EventReportPacket& packet);

// CrashDumpPacket: header of 74 bytes and the dump file's bytes. Empty when the dump is empty or
// not shorter than kMaxCrashDumpBytes. The name is cut to 64 bytes.
std::vector<std::byte> EncodeCrashDumpPacket(const std::string& dumpName,
                                             const std::vector<std::byte>& dump);

// Builds an event packet from the machine identity and BuildReportText(text) and queues it, or
// sends it at once on this thread (blocking for at most about 3 s; the result is not reported).
void SendEventReport(uint32_t code, const std::u16string& text, bool queued);
// Event 0, queued, the first time this exact text is seen in the run; later calls do nothing.
void SendEventReportOnce(const std::u16string& text);
// text + " --7.3.6" (nothing for an empty text) in UTF-8, cut to at most 1024 bytes; the cut
// never splits a character, so a longer text may lose the suffix.
std::string BuildReportText(const std::u16string& text);
// Copies the packet into a checked-heap block (tag 266) and appends it to the sender's queue.
// Packets shorter than the common header or longer than the largest crash-dump packet are
// dropped. Sent only while the sender thread runs (StartReportSendThread).
void QueueReportPacket(const std::byte* packet, uint32_t length);
// Starts the report-sender thread; later calls do nothing. It lives until the process ends, and
// packets still queued then are lost.
void StartReportSendThread();

// One TCP exchange with the report endpoint: a connect within about 3 s, then every byte of the
// packet and a wait until the peer acknowledged them all, within about 3 s more (plus 1 s per
// 64 KiB). True only when the whole packet went out. Port kReportPort, which every report of the
// program uses, stands for the installation's report port, GetReportPort() (Base/AppFacts.h:
// 7000 unless set); any other port is used as given.
// Dropped (false) when the send gate refuses it, for event code 1 before any packet of the run
// reached the server, and when the endpoint is not an IPv4 address (said once per run with the
// "ServerIpErr" message).
bool SendReportPacket(const std::byte* packet, uint32_t length, uint16_t port);
// The send gate: everything for users who joined the improvement programme; otherwise type 0,
// type 2 (crash dumps) and type 1 (events) with codes 0, 1, 3, 18, 19 and 27 only.
bool CanSendReport(const std::byte* packet, uint32_t length);

// The run journal's orderly-end entry (AppendRunInfo) is reached through this hook, which the
// journal installs; until then the fatal stop writes no entry. Null removes it.
void SetFatalStopJournalHook(void (*appendRunInfo)(uint32_t kind));

// The orderly end of the program's work (does not exit by itself): sets the exit flag, writes the
// journal's end entry, sends event 1 at once and pauses a running scan. A call made on a thread
// that is already inside it returns at once.
void ReportFatalError(const std::u16string& text);
// The orderly fatal stop: ReportFatalError(run ID + "Exception: " + text), then the process ends
// with the exit code without running static destructors under the other threads. A fatal stop
// raised inside one on the same thread ends the process at once with its exit code.
[[noreturn]] void ReportException(int exitCode, const std::u16string& text);
