// Size texts shown in the windows and reports: "1023(B)", "1.00(KB)", "1.50(MB)"...
#pragma once

#include <cstdint>
#include <string>

std::u16string FormatByteSize(uint64_t bytes);
// Sizes given in 512-byte sectors.
std::u16string FormatSectorsSize(uint64_t sectors);
