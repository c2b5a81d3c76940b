// The run journal "RunInfo.txt" in the data folder: one entry per start and one per orderly end,
// so that a start can count the runs before it that ended without an orderly end.
//
// An entry is one line "YYYY-MM-DD hh:mm:ss S" ended by CR LF: the local time (FormatNow), one
// blank and the state, 0 for a start and 1 for an orderly end; exactly 21 characters before the
// line end. The file is only ever appended to.
#pragma once

#include <cstdint>

constexpr const char16_t* kRunJournalName = u"RunInfo.txt";
constexpr uint32_t kRunStarted = 0;
constexpr uint32_t kRunEndedInOrder = 1;

// Appends an entry with the state. Nothing happens when the file cannot be opened (a missing data
// folder included), nor while the data folder lies on the scanned device
// (DataFolderOnScannedDevice).
void AppendRunInfo(uint32_t state);

// Counts the trailing entries that are not orderly ends (this run's start entry among them).
// When there are at least two, reports "Last run failed <n - 1>   <OS text>   " as event 1 at
// once. True when more than one earlier run ended without an orderly end. Lines that are not
// 21 characters long (a CR before the LF does not count) are ignored.
bool CheckLastRunFailed();
