// Seams of the scan pipeline whose owners have not landed yet. Each body does nothing and answers
// "nothing found" or "not available"; see CarveSeams.h.
#include "Carve/Scan/CarveSeams.h"

#include "Base/Progress.h"
#include "Carve/Scan/AfterScan.h"

