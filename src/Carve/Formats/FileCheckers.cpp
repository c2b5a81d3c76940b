#include "Carve/Formats/FileCheckers.h"

#include "Carve/Formats/MediaCheckers.h"
#include "Carve/Formats/Ole2Compound.h"
#include "Carve/Formats/PhotoCheckers.h"
#include "Carve/Video/QuickTimeAtoms.h"
#include "Carve/Formats/ZipArchive.h"
#include "Carve/Scan/CarveSeams.h"

void RegisterFileCheckers() {
  // Formats without a checker here are sized by the gap to the next hit.
  RegisterVideoCarveCheckers();
  RegisterPhotoCheckers();
  RegisterMediaCheckers();
  RegisterOle2Checkers();
  RegisterZipCheckers();
  RegisterRebuildCheckers();
}
