/*
 * Installs the deep scan's matcher rows and each carved format's rows, checker and readers by
 * calling each format's registration function in turn. The matcher's own rows go in before any
 * format's rows. Each format row carries its own order number in its AddSignatureRow call, so this
 * list is only the sequence of calls.
 */
#include "Carve/Formats/FileCheckers.h"

#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/SignatureMatch.h"
#include "Carve/Video/QuickTimeAtoms.h"

void RegisterFileCheckers() {
  // The matcher's own rows, then every format's rows, checker and readers. Formats without a
  // checker are sized by the gap to the next hit.
  RegisterScanSignatureRows();
  RegisterOle2Format();
  RegisterAccessFormats();
  RegisterChmFormat();
  RegisterPdfFormat();
  RegisterHlpFormat();
  RegisterPublisherFormat();
  RegisterRtfFormat();
  RegisterMarkupFormats();
  RegisterVisualStudioFormats();
  RegisterPngFormat();
  RegisterGifFormat();
  RegisterJpegFormat();
  RegisterPsdFormat();
  RegisterBmpFormat();
  RegisterTiffFormat();
  RegisterRafFormat();
  RegisterDwgFormat();
  RegisterEpsFormat();
  RegisterVideoCarveCheckers();
  RegisterMatroskaFormat();
  RegisterMp3Format();
  RegisterMidiFormat();
  RegisterAsfFormat();
  RegisterWmaFormat();
  RegisterOggFormat();
  RegisterApeFormat();
  RegisterFlvFormat();
  RegisterRealMediaFormat();
  RegisterRiffFormat();
  RegisterMpegPsFormat();
  RegisterCabFormat();
  RegisterMcbFormat();
  RegisterSevenZipFormat();
  RegisterZipFormat();
  RegisterRarFormat();
  RegisterJarFormat();
  RegisterExeFormat();
  RegisterClassFormat();
  // The rebuild structure checkers go in after all carved formats.
  RegisterRebuildCheckers();
}
