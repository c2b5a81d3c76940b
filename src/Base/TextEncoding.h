// Checking bytes read from a disk or a file for UTF-8, and turning UTF-8 and ANSI bytes into
// UTF-16 texts.
//
// ANSI bytes are 8-bit texts whose encoding the data does not declare: the ANSI helpers decode
// them by the one rule of Base/AnsiText.h (UTF-8 when valid, else the "AnsiCodePage" setting,
// windows-1252 by default). Every helper reads only inside the (pointer, length) it is given.
#pragma once

#include <cstddef>
#include <string>

// UTF-8 check as the system makes it: one-, two- and three-byte sequences only (any byte
// 0xF0..0xFF fails), overlong forms not checked, and a sequence cut off by the end of the buffer
// is accepted.
bool IsValidUtf8(const void* bytes, size_t length);

// Converts UTF-8 bytes up to the first NUL or `capacity` bytes (the buffer may lack its NUL);
// invalid sequences become U+FFFD. Null gives "".
std::u16string Utf8ToCString(const char* utf8, size_t capacity);

// ANSI bytes up to the first NUL or `capacity` bytes (DecodeAnsiText). Null gives "".
std::u16string AnsiToCString(const char* ansi, size_t capacity);

// The ANSI text that starts at `text` inside the buffer [buffer, buffer + bufferLength), up to its
// NUL or the buffer's end, converted and cut to `maxChars` UTF-16 units (never between the two
// units of a surrogate pair). Empty when `text` lies outside the buffer.
std::u16string AnsiSliceToCString(const void* buffer, size_t bufferLength, const char* text,
                                  size_t maxChars);
