/*
 * Turns a playback error into the language table's text, and reads the main scan's shared state
 * word to tell whether a scan is under way.
 */
#include "Player/PlaybackError.h"

#include <iterator>

#include "Base/AppFacts.h"
#include "Base/LanguageTable.h"

std::u16string BuildPlaybackErrorText(uint64_t type, int64_t detail, bool scanning) {
  std::u16string text = GetLangText(scanning ? u"PlayErrFormatScanning" : u"PlayErrFormat");
  if (detail != 0) {
    static const char16_t* const kTypeKeys[] = {u"PlayErrType0", u"PlayErrType1", u"PlayErrType2", u"PlayErrType3",
                                                u"PlayErrDamaged"};
    // The language file keeps no blanks at the ends of its texts: the gaps are added here.
    text += u"  " + GetLangText(u"PlayErrTypeLabel") + u"\t";
    // Types 0 to 4 index the five keys, so type 4 gives PlayErrDamaged; type 5 or more keeps the
    // label but adds no type text.
    if (type < std::size(kTypeKeys)) text += GetLangText(kTypeKeys[type]);
    text += u"\n";
  }
  return text;
}

bool IsScanRunningForPlayback() {
  const std::atomic<uint32_t>* state = GetMainScanStateWord();
  // No state word means no scan is running.
  if (!state) return false;
  const uint32_t value = state->load();
  return value == 0 || value == 1;
}
