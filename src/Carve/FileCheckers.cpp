#include "Carve/FileCheckers.h"

#include "Carve/MediaCheckers.h"
#include "Carve/Ole2Compound.h"
#include "Carve/PhotoCheckers.h"
#include "Carve/QuickTimeAtoms.h"
#include "Carve/ZipArchive.h"
#include "ParseFileSystem/ParseExfat/ExfatSummary.h"
#include "ParseFileSystem/ParseFat/FatRebuild.h"

void RegisterFileCheckers() {
  // Formats without a checker here are sized by the gap to the next hit.
  RegisterVideoCarveCheckers();
  RegisterPhotoCheckers();
  RegisterMediaCheckers();
  RegisterOle2Checkers();
  RegisterZipCheckers();
  RegisterFatTableChecker();
  RegisterExfatDirChecker();
}
