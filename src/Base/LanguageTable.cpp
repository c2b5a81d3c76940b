/*
 * Keeps the language texts in one KeyValueTable under a reader-writer lock, with an atomic flag
 * that every lookup checks first. LoadLanguageTable feeds each package line to AddLanguageLine and
 * only then sets the flag. Tests fill the table with AddLanguageLine and SetLanguageLoaded
 * instead.
 */
#include "Base/LanguageTable.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "Base/ConfigStore.h"
#include "Base/TextLines.h"

namespace {

// The table is filled at start-up and read from every thread afterwards; the lock only matters
// for tests that add lines while other threads look texts up.
std::shared_mutex g_langMutex;
KeyValueTable g_languageTable;
std::atomic<uint32_t> g_languageLoaded{0};

std::u16string_view TrimBlanksAndTabs(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool LoadLanguageTable(const void* zip, uint32_t zipSize) {
  LineVector lines;
  const std::u16string member = u"Lang/" + GetBaseCfg(u"Language") + u".txt";
  if (!ReadPackageTextLines(zip, zipSize, member, lines)) return false;
  for (const auto& line : lines) AddLanguageLine(line);
  // The flag is set only after every line is in, so no lookup sees this load's table marked loaded
  // while it is half filled.
  g_languageLoaded.store(1);
  return true;
}

void AddLanguageLine(std::u16string_view line) {
  const size_t colon = line.find(u':');
  if (colon == std::u16string_view::npos || colon == 0) return;
  std::unique_lock lock(g_langMutex);
  // The key passed on keeps its ':', so "Name:x" is stored under "Name:".
  SetPairValue(g_languageTable, line.substr(0, colon + 1), TrimBlanksAndTabs(line.substr(colon + 1)));
}

std::u16string GetLangText(std::u16string_view key) {
  // Before loading, every key gives the empty text, which callers cannot tell from a missing key.
  if (g_languageLoaded.load() == 0 || key.empty()) return {};
  std::u16string text;
  std::shared_lock lock(g_langMutex);
  GetPairValue(g_languageTable, key, text);
  return text;
}

std::u16string GetLangCountText(std::u16string_view key, uint64_t count) {
  if (count == 1) {
    // A count of one with no "_One" entry falls back to the plain key.
    std::u16string singular = GetLangText(std::u16string(key) + u"_One");
    if (!singular.empty()) return singular;
  }
  return GetLangText(key);
}

void SetLanguageLoaded(bool loaded) { g_languageLoaded.store(loaded ? 1 : 0); }

void ClearLanguageTable() {
  std::unique_lock lock(g_langMutex);
  g_languageTable.clear();
  g_languageLoaded.store(0);
}
