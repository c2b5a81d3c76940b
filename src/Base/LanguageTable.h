// The language table: every text the user sees is looked up by its key.
//
// The table is read at start-up from the package member "Lang/<language>.txt" (the installation
// setting "language"), a UTF-16LE text of "Key:text" lines. Keys are kept lower-cased with their
// ':' and looked up without regard to ASCII case; the texts may hold printf-style placeholders that
// the caller fills through FormatText.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Loads the installation's language file from the plain package. False when the member is missing
// or has no line; the table is then left as it was and not marked loaded.
bool LoadLanguageTable(const void* zip, uint32_t zipSize);

// One "Key:text" line: the key is everything up to and including the first ':' (blanks kept,
// lower-cased), the text the rest with blanks and tabs cut at both ends. A line without ':' or
// starting with ':' is ignored; a later line for the same key replaces the text.
void AddLanguageLine(std::u16string_view line);

// The text of a key (with or without its trailing ':', any ASCII case), or the empty text when the
// key is missing or the table is not loaded yet.
std::u16string GetLangText(std::u16string_view key);
inline std::u16string GetLangText(const char16_t* key) { return GetLangText(std::u16string_view(key)); }

// The text of a key for a count of things: a text that counts has its plural form under its key
// and its singular under the key with "_One" ("RecoverFailedInfo" and "RecoverFailedInfo_One");
// the singular is taken for a count of one. A table whose language does not inflect for number
// (Chinese) gives the key alone, which then serves every count.
std::u16string GetLangCountText(std::u16string_view key, uint64_t count);

// Marks the table loaded (LoadLanguageTable does it); tests of other modules add a few lines with
// AddLanguageLine and mark the table loaded without a package.
void SetLanguageLoaded(bool loaded);
// Empties the table and marks it not loaded.
void ClearLanguageTable();
