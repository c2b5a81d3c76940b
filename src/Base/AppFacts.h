// Process-wide facts that the application object keeps and the frame services read: the machine
// identity and run ID texts, the improvement-programme consent, the report endpoints, the exit
// flag, and the main window's scan-state word.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

std::string GetMachineIdentityText();
void SetMachineIdentityText(const std::string& identity);

std::u16string GetRunIdText();
void SetRunIdText(const std::u16string& runId);

bool IsOptedIn();
void SetOptedIn(bool optedIn);

// Report endpoints (IPv4 dotted texts) from the installation settings; default 127.0.0.1, so
// nothing leaves the machine unless an installation names a server.
std::string GetReportEndpoint(bool corvaneBrand);
void SetReportEndpoints(const std::string& general, const std::string& corvane);
// The report server's port: 7000 unless an installation (or a test aiming at its own listener)
// set another; SetReportPort(0) goes back to 7000. Reports addressed to the protocol's port 7000
// go to this port (see SendReportPacket).
uint16_t GetReportPort();
void SetReportPort(uint16_t port);

// Set once by ReportFatalError; the crash guard and the scan's save question then do nothing.
bool IsAppExiting();
void SetAppExiting();
// Test hook: a run that starts in the same process after an earlier one has ended.
void ClearAppExitingForTest();

// The main dialog's ScanState word (0 running, 1 paused, 2 stopping); null before the main dialog
// exists. Not owned.
void SetMainScanStateWord(std::atomic<uint32_t>* word);
std::atomic<uint32_t>* GetMainScanStateWord();
