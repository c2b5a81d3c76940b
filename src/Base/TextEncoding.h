// Deciding whether bytes read from a disk or a file hold text, and turning UTF-8 and ANSI bytes
// into UTF-16 texts.
//
// ANSI bytes are 8-bit texts whose encoding the data does not declare: the ANSI helpers decode
// them by the one rule of Base/AnsiText.h (UTF-8 when valid, else the "AnsiCodePage" setting,
// windows-1252 by default). Every helper reads only inside the (pointer, length) it is given.
#pragma once

#include <cstddef>
#include <string>

// The single-byte text test used before a buffer is shown as ANSI text: among the first 1024
// bytes every byte is printable ASCII, CR, LF or TAB, or starts a little-endian pair in
// 0xA1A1..0xFEFE (a double-byte character). True for an empty buffer.
bool LooksLikeText(const void* bytes, size_t length);

// The double-byte text test for data that began with the UTF-16LE signature FF FE; `bytes` are
// the bytes after the signature. Little-endian units in 0xA1A1..0xFEFE or 0x0020..0x007E are
// good. Under 128 bytes one bad unit fails the test; longer data may hold one bad unit per 20
// positions. Only the first 2048 positions are looked at. True for fewer than 2 bytes.
bool LooksLikeGbkText(const void* bytes, size_t length);

// UTF-8 check as the system makes it: one-, two- and three-byte sequences only (any byte
// 0xF0..0xFF fails), overlong forms not checked, and a sequence cut off by the end of the buffer
// is accepted.
bool IsValidUtf8(const void* bytes, size_t length);

// Converts NUL-terminated UTF-8 bytes; invalid sequences become U+FFFD. Null gives "".
std::u16string Utf8ToCString(const char* utf8);
// The same for a buffer that may lack its NUL: reads up to the first NUL or `capacity` bytes.
std::u16string Utf8ToCString(const char* utf8, size_t capacity);

// ANSI bytes, NUL-terminated or bounded by `capacity` (DecodeAnsiText).
std::u16string AnsiToCString(const char* ansi);
std::u16string AnsiToCString(const char* ansi, size_t capacity);

// The ANSI text that starts at `text` inside the buffer [buffer, buffer + bufferLength), up to its
// NUL or the buffer's end, converted and cut to `maxChars` UTF-16 units (never between the two
// units of a surrogate pair). Empty when `text` lies outside the buffer.
std::u16string AnsiSliceToCString(const void* buffer, size_t bufferLength, const char* text,
                                  size_t maxChars);
