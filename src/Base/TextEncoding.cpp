/*
 * Bridges raw 8-bit buffers and UTF-16 texts: the bounded helpers first cut the bytes at a NUL or
 * at the given capacity, then pass them to Utf8ToUtf16 or DecodeAnsiText.
 */
#include "Base/TextEncoding.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "Base/AnsiText.h"
#include "Base/TextConvert.h"

namespace {

// The bytes up to the first NUL, never past `capacity`.
std::string_view BoundedText(const char* text, size_t capacity) {
  if (text == nullptr) return {};
  // memchr looks at no more than capacity bytes, so a buffer without a NUL is cut at its capacity.
  const void* nul = std::memchr(text, 0, capacity);
  return {text, nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : capacity};
}

}  // namespace

bool IsValidUtf8(const void* bytes, size_t length) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  size_t i = 0;
  while (i < length) {
    const uint8_t lead = b[i];
    size_t extra;
    if (lead < 0x80) {
      extra = 0;
    } else if (lead < 0xC0 || lead >= 0xF0) {
      return false;
    } else if (lead < 0xE0) {
      extra = 1;
    } else {
      extra = 2;
    }
    // Written as length - i - 1 so the subtraction cannot wrap, since i < length inside the loop;
    // a lead whose continuation bytes would run past the end passes as a whole.
    if (length - i - 1 < extra) return true;  // cut off by the end of the buffer
    for (size_t j = 1; j <= extra; ++j) {
      if ((b[i + j] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::u16string Utf8ToCString(const char* utf8, size_t capacity) {
  return Utf8ToUtf16(BoundedText(utf8, capacity));
}

std::u16string AnsiToCString(const char* ansi, size_t capacity) {
  if (ansi == nullptr) return {};
  return DecodeAnsiText(ansi, capacity);
}

std::u16string AnsiSliceToCString(const void* buffer, size_t bufferLength, const char* text,
                                  size_t maxChars) {
  if (buffer == nullptr || text == nullptr) return {};
  // Compared as addresses: `text` may point anywhere, not necessarily into the buffer.
  const auto start = reinterpret_cast<uintptr_t>(buffer);
  const auto at = reinterpret_cast<uintptr_t>(text);
  // at - start >= bufferLength also rejects a pointer exactly at the buffer's end; the offset then
  // limits the decode to the bytes left in the buffer.
  if (at < start || at - start >= bufferLength) return {};
  const size_t offset = at - start;
  std::u16string out = DecodeAnsiText(text, bufferLength - offset);
  if (out.size() > maxChars) {
    size_t cut = maxChars;
    // When the cut would keep a high surrogate without its low partner, one more unit is dropped:
    // maxChars 3 over "ab" plus a pair keeps only "ab".
    if (cut > 0 && out[cut - 1] >= 0xD800 && out[cut - 1] <= 0xDBFF) --cut;
    out.resize(cut);
  }
  return out;
}
