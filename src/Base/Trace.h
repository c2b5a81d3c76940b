// The one trace sink. Silent unless the environment variable UNEARTH_TRACE names a file, to which
// every traced line is appended. Nothing in the system reads trace output: it is for developers.
#pragma once

#include <cstdint>
#include <string_view>

void Trace(std::u16string_view text);

// "<message>   <source file>   <line>": written after a failed pointer check.
void TraceSourceLine(std::u16string_view message, std::u16string_view sourceFile, uint64_t line);

// "<prefix>   <a>  <b>  <c>  <d>": the numbers of a found structure record.
void TraceRecord(std::u16string_view prefix, uint64_t a, uint64_t b, uint64_t c, uint64_t d);
