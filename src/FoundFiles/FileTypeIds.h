// Names of the file-type ids that code refers to directly: the signature table, the file-end
// checkers, the readers, the imaging kit and the views. The ids are the catalogue's slots
// (FileTypeCatalogue.cpp) and are stored in scan-save files and named by language keys, so a value
// here never changes; a type the code starts to name gets its catalogue id added here.
#pragma once

#include <cstdint>

enum FileTypeId : uint32_t {
  // Documents
  kTypeDoc = 36,  // Word 97-2003 and every other OLE2 compound file the scan finds
  kTypeDocx = 37,
  kTypeXlsx = 38,
  kTypeChm = 39,
  kTypePdf = 40,
  kTypeHlp = 41,
  kTypePub = 42,
  kTypeMht = 43,
  kTypeXls = 87,
  kTypePptx = 89,
  kTypePpt = 90,
  kTypeTxt = 161,
  kTypeRtf = 164,
  kTypeH = 165,
  kTypeC = 166,
  kTypeCpp = 167,
  kTypeJava = 168,
  kTypePhp = 169,
  kTypeJs = 170,
  kTypeCss = 171,
  // Pictures
  kTypePng = 44,
  kTypeGif = 45,
  kTypeJpeg = 46,
  kTypePsd = 47,
  kTypeBmp = 48,
  kTypeDwg = 75,
  kTypeWmf = 76,
  kTypeAni = 85,
  kTypeCdr = 118,
  kTypeEmf = 132,
  kTypeEps = 146,
  kTypeIco = 162,
  kTypeJp2 = 150,   // JPEG 2000 (JP2 file or J2K codestream)
  kTypeMng = 151,
  kTypeJbig = 152,  // JBIG bi-level image (.jbg)
  // Photos (camera RAW and TIFF)
  kTypeCr2 = 49,
  kTypeRaw = 50,  // Panasonic
  kTypeTiff = 51,
  kTypeDng = 52,
  kTypeNef = 92,
  kTypePef = 98,
  kTypeCrw = 99,
  kTypeX3f = 100,
  kTypeSr2 = 101,
  kTypeMef = 102,
  kTypeArw = 103,
  kTypeOrf = 104,
  kTypeRaf = 144,
  // Audio
  kTypeWav = 53,
  kTypeMp3 = 54,
  kTypeOgg = 55,
  kTypeApe = 56,
  kTypeMidi = 57,
  kTypeWma = 59,
  kTypeRam = 65,  // RealAudio
  kTypeM4a = 69,
  // Video
  kTypeFlv = 64,
  kTypeRmvb = 66,
  kTypeMov = 67,
  kType3gp = 68,
  kTypeM4v = 71,
  kTypeMp4 = 72,
  kTypeMpg = 82,
  kTypeMkv = 86,
  kTypeMts = 88,
  kTypeAvi = 73,
  kTypeWmv = 108,
  kTypeM2t = 143,
  // Archives
  kType7z = 60,
  kTypeZip = 61,
  kTypeRar = 62,
  kTypeCab = 84,
  // Other
  kTypeJar = 63,
  kTypeExe = 74,
  kTypeMdb = 77,
  kTypeAccdb = 78,
  kTypeHtml = 79,
  kTypeDsw = 80,
  kTypeSln = 81,
  kTypeMcb = 145,
  kTypeRiff = 147,  // a RIFF form the scan does not name (no catalogue row: carved as ".riff")
  kTypeClass = 148,
  kTypeXml = 163,
  // Type folders that group several types in the views
  kTypeFolderWord = 172,
  kTypeFolderExcel = 173,
  kTypeFolderPowerPoint = 174,
  kTypeFolderCameraPhotos = 175,
};

// The file type of the MTS videos that the deep scan rebuilds from their runs; their copies and
// reads begin past the packet offset at their start (FileHeadSkip).
constexpr uint32_t kMtsVideoTypeId = kTypeMts;
