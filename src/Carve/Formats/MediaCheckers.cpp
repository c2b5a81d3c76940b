/*
 * Binds thirteen media and drawing type ids to the file-end checkers declared in MediaCheckers.h,
 * one checker per type, so each found file of those types can be measured from its own structure.
 */
#include "Carve/Formats/MediaCheckers.h"

#include "FoundFiles/FileTypeIds.h"

void RegisterMediaCheckers() {
  SetCarveChecker(kTypeChm, GetChmFileSize);
  SetCarveChecker(kTypePdf, GetPdfFileSize);
  SetCarveChecker(kTypeHlp, GetHlpFileSize);
  SetCarveChecker(kTypeBmp, GetBmpFileSize);
  SetCarveChecker(kTypeMp3, GetMp3FileSize);
  SetCarveChecker(kTypeFlv, GetFlvFileSize);
  SetCarveChecker(kTypeRmvb, GetRealMediaFileSize);
  SetCarveChecker(kTypeDwg, GetDwgFileSize);
  SetCarveChecker(kTypeMpg, GetMpegPsFileSize);
  SetCarveChecker(kTypeMkv, GetMkvFileSize);
  SetCarveChecker(kTypeWmv, GetAsfFileSize);
  SetCarveChecker(kTypeEps, GetEpsFileSize);
  SetCarveChecker(kTypeRiff, GetRiffFileSize);
}
