// The one trace sink. Silent unless the environment variable UNEARTH_TRACE names a file, to which
// every traced line is appended. Nothing in the system reads trace output: it is for developers.
#pragma once

#include <cstdint>
#include <string_view>

void Trace(std::u16string_view text);

// "<message>   <source file>   <line>": written after a failed pointer check.
void TraceSourceLine(std::u16string_view message, std::u16string_view sourceFile, uint64_t line);
