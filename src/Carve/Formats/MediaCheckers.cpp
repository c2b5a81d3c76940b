#include "Carve/Formats/MediaCheckers.h"

void RegisterMediaCheckers() {
  SetCarveChecker(39, GetChmFileSize);
  SetCarveChecker(40, GetPdfFileSize);
  SetCarveChecker(41, GetHlpFileSize);
  SetCarveChecker(48, GetBmpFileSize);
  SetCarveChecker(54, GetMp3FileSize);
  SetCarveChecker(64, GetFlvFileSize);
  SetCarveChecker(66, GetRealMediaFileSize);
  SetCarveChecker(75, GetDwgFileSize);
  SetCarveChecker(82, GetMpegPsFileSize);
  SetCarveChecker(86, GetMkvFileSize);
  SetCarveChecker(108, GetAsfFileSize);
  SetCarveChecker(146, GetEpsFileSize);
  SetCarveChecker(147, GetRiffFileSize);
}
