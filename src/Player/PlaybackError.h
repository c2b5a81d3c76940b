// The text a video window shows its pane for a playback error (kPlayerEventError).
#pragma once

#include <cstdint>
#include <string>

// The error text: "PlayErrFormatScanning" while a scan runs (the user may try again once it has
// finished), else "PlayErrFormat"; with a detail flag, "PlayErrTypeLabel", the text of the type
// ("PlayErrType0" to "PlayErrType3", "PlayErrDamaged" for kPlayErrorDamaged; none for another
// type) and a line end.
std::u16string BuildPlaybackErrorText(uint64_t type, int64_t detail, bool scanning);
// Whether the main dialog's scan is running or paused (ScanState 0 or 1).
bool IsScanRunningForPlayback();
