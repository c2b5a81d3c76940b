// Seams of the scan pipeline whose owners have not landed yet. Each body does nothing and answers
// "nothing found" or "not available"; see CarveSeams.h.
#include "Carve/CarveSeams.h"

#include "Base/Progress.h"
#include "Carve/AfterScan.h"

// The file-system rebuilds from loose structure hits (called by the after-scan organisation).
uint32_t RecoverExfatFromHits(VolumeList&, ScanState*, ProgressBlock&, const DiskHandle&, ScanHitList&) { return 0; }
