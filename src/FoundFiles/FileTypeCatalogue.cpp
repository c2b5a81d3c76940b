#include "FoundFiles/FileTypeCatalogue.h"

#include <atomic>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/StringHelpers.h"
#include "FoundFiles/FileTypeIds.h"

namespace {

// One row of the fixed catalogue. A null extension list means the extension alone.
struct CatalogueRow {
  uint32_t typeId;
  uint32_t category;
  const char16_t* extension;
  const char16_t* extensionList;
  const char16_t* description;
};

// The catalogue in the order it is built; that order is also the order of each category's
// type-id list and of the photo and video lists. Some rows look odd and are kept as they are,
// because folder names, saved choices and the type view depend on them:
// - 79 (html) is added twice, first as a Document and then as Other; the later row owns the slot,
//   and 79 stays in both categories' lists.
// - 172..174 are the Word, Excel and PowerPoint groups of the type view: their extension is the
//   group folder's name and they share the description and list of the "doc" row.
// - java, php and the first html row say "C源代码(.cpp)", js and css say "midas文件", cr2 says
//   "bmp图" and ram says "ram".
constexpr CatalogueRow kCatalogueRows[] = {
    {37, 6, u"docx", nullptr, u"MS Office 2007 WORD 文档"},
    {38, 6, u"xlsx", nullptr, u"MS Office 2007 EXCEL 文档"},
    {36, 6, u"doc", u"doc;wps", u"MS Office Word 或 WPS Office WPS 文档"},
    {42, 6, u"pub", nullptr, u"Microsoft Office Publisher 文档"},
    {40, 6, u"pdf", u"pdf;ai", u"Adobe Acrobat PDF 或 Adobe Illustrator 文档"},
    {87, 6, u"xls", u"xls;et", u"MS Office EXCEL 或 WPS Office ET 文档"},
    {164, 6, u"rtf", nullptr, u"RTF 文档"},
    {39, 6, u"chm", nullptr, u"已编译的HTML文件"},
    {43, 6, u"mht", nullptr, u"聚合网页文件"},
    {41, 6, u"hlp", nullptr, u"Windows Help 文件"},
    {161, 6, u"txt", nullptr, u"文本文件"},
    {165, 6, u"h", nullptr, u"C源代码(.h)"},
    {166, 6, u"c", nullptr, u"C源代码(.c)"},
    {167, 6, u"cpp", nullptr, u"C源代码(.cpp)"},
    {172, 6, u"Word文档", u"doc;wps", u"MS Office Word 或 WPS Office WPS 文档"},
    {173, 6, u"Excel文档", u"doc;wps", u"MS Office Word 或 WPS Office WPS 文档"},
    {174, 6, u"PPT文档", u"doc;wps", u"MS Office Word 或 WPS Office WPS 文档"},
    {168, 6, u"java", nullptr, u"C源代码(.cpp)"},
    {169, 6, u"php", nullptr, u"C源代码(.cpp)"},
    {79, 6, u"html", nullptr, u"C源代码(.cpp)"},
    {46, 7, u"jpg", nullptr, u"Jpeg图像"},
    {51, 7, u"tif", nullptr, u"TIFF图片"},
    {49, 7, u"cr2", nullptr, u"bmp图"},
    {52, 7, u"dng", nullptr, u"DNG RAW 照片"},
    {50, 7, u"raw", nullptr, u"Panasonic RAW 照片"},
    {144, 7, u"raf", nullptr, u"富士数码照片"},
    {103, 7, u"arw", nullptr, u"SONY RAW 照片"},
    {104, 7, u"orf", nullptr, u"OLYMPUS RAW 照片"},
    {101, 7, u"sr2", nullptr, u"SONY SR2 RAW 照片"},
    {92, 7, u"nef", nullptr, u"NIKON RAW 照片"},
    {98, 7, u"pef", nullptr, u"PENTAX RAW 照片"},
    {102, 7, u"mef", nullptr, u"Mamiya MEF RAW 照片"},
    {99, 7, u"crw", nullptr, u"Canon CRW RAW 照片"},
    {100, 7, u"x3f", nullptr, u"X3F RAW 照片"},
    {175, 7, u"相机照片", nullptr, u"照片"},
    {54, 9, u"mp3", nullptr, u"MP3 声音文件"},
    {53, 9, u"wav", nullptr, u"波形声音文件"},
    {56, 9, u"ape", nullptr, u"APE 无损压缩音频文件"},
    {59, 9, u"wma", nullptr, u"WMA 音频文件"},
    {57, 9, u"mid", nullptr, u"MIDI 音频文件"},
    {55, 9, u"ogg", nullptr, u"OGG 音频文件"},
    {58, 9, u"ra", nullptr, u"Real Media 音频文件"},
    {69, 9, u"m4a", u"m4a;m4r", u"Apple 音频文件"},
    {65, 9, u"ram", nullptr, u"ram"},
    {70, 9, u"amr", nullptr, u"Adaptive Multi-Rate 文件"},
    {73, 10, u"avi", nullptr, u"AVI 视频"},
    {82, 10, u"mpg", u"mpg;mpeg;vob;m2v;h264", u"MPG 视频"},
    {72, 10, u"mp4", nullptr, u"MP4 视频"},
    {71, 10, u"m4v", nullptr, u"M4V 视频"},
    {67, 10, u"mov", nullptr, u"QuickTime MOV 视频"},
    {66, 10, u"rmvb", u"rmvb;rm", u"Real Media 视频"},
    {68, 10, u"3gp", nullptr, u"QuickTime 3GP"},
    {86, 10, u"mkv", u"mkv;webm;mka", u"MKV 视频"},
    {64, 10, u"flv", u"flv;f4v", u"FLV 视频"},
    {88, 10, u"mts", u"mts;m2ts;m2t;ts;tp;mt2s", u"MTS 视频"},
    {143, 10, u"m2t", u"m2t;m2ts;m2t;ts;tp;mt2s", u"M2T 视频"},
    {109, 10, u"3g2", nullptr, u"3G2 视频"},
    {108, 10, u"wmv", u"wmv;asf", u"WMV 或 ASF 视频"},
    {114, 10, u"mxf", nullptr, u"Material Exchange Format 视频"},
    {113, 10, u"wtv", nullptr, u"Windows Media Center TV 视频"},
    {112, 10, u"fla", nullptr, u"Flash 文件"},
    {111, 10, u"swi", nullptr, u"SWiSH Max 文件"},
    {110, 10, u"wrf", nullptr, u"WebEx 屏幕录像"},
    {48, 8, u"bmp", nullptr, u"Bitmap位图图像"},
    {45, 8, u"gif", nullptr, u"GIF图片"},
    {44, 8, u"png", nullptr, u"PNG图片"},
    {162, 8, u"ico", nullptr, u"Icon图片"},
    {47, 8, u"psd", nullptr, u"Photoshop PSD 文件"},
    {75, 8, u"dwg", nullptr, u"AutoCAD图像文件"},
    {85, 8, u"ani", nullptr, u"动态光标文件"},
    {76, 8, u"wmf", nullptr, u"Windows Metafile"},
    {83, 8, u"ai", nullptr, u"Adobe Illustrator 文件"},
    {61, 11, u"zip", nullptr, u"ZIP 压缩文档"},
    {62, 11, u"rar", nullptr, u"RAR 压缩文档"},
    {60, 11, u"7z", nullptr, u"7zip 压缩文档"},
    {84, 11, u"cab", nullptr, u"Microsoft cab包"},
    {77, 12, u"mdb", nullptr, u"Micorsoft Access 数据库"},
    {63, 12, u"jar", nullptr, u"Java 文件"},
    {148, 12, u"class", nullptr, u"Java编译文件"},
    {78, 12, u"accdb", nullptr, u"Microsoft Access 数据库"},
    {74, 12, u"exe", nullptr, u"Windows应用程序"},
    {79, 12, u"html", nullptr, u"超文本标记语言文件"},
    {163, 12, u"xml", nullptr, u"xml文件"},
    {80, 12, u"dsw", nullptr, u"Visual Studio 工程文件"},
    {81, 12, u"sln", nullptr, u"Visual Studio 工程文件"},
    {145, 12, u"mcb", nullptr, u"midas文件"},
    {170, 12, u"js", nullptr, u"midas文件"},
    {171, 12, u"css", nullptr, u"midas文件"},
    {140, 11, u"tar", nullptr, u"Tar 文档"},
    {141, 11, u"iso", nullptr, u"ISO 镜像文件"},
    {142, 11, u"gho", nullptr, u"Ghost 镜像文件"},
    {116, 8, u"abr", nullptr, u"Photoshop Brushes 文件"},
    {117, 8, u"max", nullptr, u"PaperPort 文件"},
    {118, 8, u"cdr", nullptr, u"CorelDraw 图片"},
    {146, 8, u"eps", nullptr, u"EPS 图片"},
    {119, 8, u"dxf", nullptr, u"CAD图像交换文件"},
    {120, 8, u"mb", nullptr, u"Maya 3D"},
    {121, 8, u"psp", nullptr, u"PaintShop 图形文件"},
    {122, 8, u"dgn", nullptr, u"MicroStation PowerDraft 文件"},
    {123, 8, u"exb", nullptr, u"CAXA 电子图板文件"},
    {124, 8, u"jnb", nullptr, u"SigmaPlot 文件"},
    {125, 8, u"dcd", nullptr, u"DesignCAD 图形文件"},
    {126, 8, u"qcd", nullptr, u"QuickCAD 图形文件"},
    {127, 8, u"tcw", nullptr, u"TurboCAD 图形文件"},
    {128, 8, u"qxp", nullptr, u"QuarkXPress Project 文件"},
    {129, 8, u"qpt", nullptr, u"QuarkXPress Template 文件"},
    {130, 8, u"sdr", u"sdr;sdt", u"SmartDraw 图形文件"},
    {131, 8, u"pzf", nullptr, u"GraphPad Prism 文件"},
    {132, 8, u"emf", nullptr, u"Windows增强型图元文件"},
    {133, 8, u"oci", nullptr, u"OpenCanvas 图形文件"},
    {134, 8, u"icc", nullptr, u"Color profiles 文件"},
    {135, 8, u"pcb", nullptr, u"PROTEL PCB 文件"},
    {136, 8, u"tpf", nullptr, u"蒙泰排版文件"},
    {137, 8, u"gjd", nullptr, u"GJD 文件"},
    {138, 8, u"vfb", nullptr, u"FontLab"},
    {139, 8, u"sldprt", nullptr, u"SolibWorks 图形文件"},
    {105, 9, u"au", nullptr, u"Sun/NeXT 音频文件"},
    {106, 9, u"aif", u"aif;afc;aiff", u"AIF 音频文件"},
    {107, 9, u"mmf", nullptr, u"MMF 音频文件"},
    {89, 6, u"pptx", nullptr, u"MS Office 2007 PowerPoint 文档"},
    {90, 6, u"ppt", u"ppt;pps;dps", u"MS Office PowerPoint 或 WPS Office DPS 文档"},
    {97, 6, u"one", nullptr, u"MS OneNote 文档"},
    {96, 6, u"vsd", nullptr, u"Microsoft Office Visio 文档"},
    {91, 6, u"mpp", nullptr, u"Microsoft Office Project 文档"},
    {93, 6, u"p65", nullptr, u"Page Maker 文档"},
    {94, 6, u"xps", nullptr, u"XML 电子文件"},
    {95, 6, u"rpt", nullptr, u"Crystal Reports 文件"},
    // Pictures the imaging kit decodes that are found by their names only (no signature row).
    {150, 8, u"jp2", nullptr, u"JPEG 2000 图像"},
    {151, 8, u"mng", nullptr, u"MNG 动画图像"},
    {152, 8, u"jbg", nullptr, u"JBIG 图像"},
};
static_assert(std::size(kCatalogueRows) == 130);

constexpr const char16_t* kCategoryKeys[] = {u"Document", u"Photo", u"Image", u"Audio",
                                             u"Video",    u"ZipFile", u"Other"};

// Names of the file-system structure codes that the deep scan finds among raw sectors.
struct StructureName {
  uint32_t code;
  const char16_t* name;
};
constexpr StructureName kStructureNames[] = {
    {221, u"MBR"},       {222, u"EBR"},       {223, u"NTFS DBR"},  {224, u"FILE RECORD"},
    {225, u"DIR ENTRY"}, {226, u"FAT16 DBR"}, {227, u"FAT32 DBR"}, {230, u"EXFAT DBR"},
    {228, u"FAT32 FAT Table"},                {231, u"Exfat dir entry"},
};

// Types whose last sector the FAT32 deleted-file recovery matches against the sector fill map.
constexpr uint32_t kTextLikeTypes[] = {kTypePdf, kTypeMht, kTypePng,  kTypeGif, kTypeJpeg,
                                       kTypeCr2, kTypeHtml, kTypeTxt, kTypeH,  kTypeC,
                                       kTypeCpp, kTypeJava, kTypePhp, kTypeJs, kTypeCss};

FileTypeCatalogue g_catalogue;
// Guards the check states and selected flags after start-up, and the whole catalogue while it is
// rebuilt. The texts, ids and lists do not change after start-up and are read without it.
std::shared_mutex g_catalogueMutex;

std::vector<std::u16string> g_typeNames;
std::mutex g_typeNamesOnceMutex;
bool g_typeNamesInitStarted = false;  // the once-flag; under g_typeNamesOnceMutex
std::atomic<bool> g_typeNamesReady{false};

bool ListHolds(const std::vector<uint32_t>& ids, uint32_t typeId) {
  for (uint32_t id : ids)
    if (id == typeId) return true;
  return false;
}

// The building steps of the catalogue's table. Both refuse (and do nothing for) a slot outside the
// vectors.
void SetFileCategoryLocked(uint32_t categoryId, std::u16string_view name) {
  if (categoryId >= g_catalogue.categories.size()) return;
  FileCategoryRecord& slot = g_catalogue.categories[categoryId];
  slot.id = categoryId;
  slot.name = name;
  slot.checkState = 1;
  slot.typeIds.clear();
}

void AddFileTypeLocked(uint32_t typeId, uint32_t categoryId, std::u16string_view extension,
                       std::u16string_view description, const char16_t* extensionList, uint32_t flag) {
  if (typeId >= g_catalogue.types.size() || categoryId >= g_catalogue.categories.size()) return;
  FileTypeRecord record;
  record.category = categoryId;
  record.typeId = typeId;
  record.description = description;
  record.extension = extension;
  record.extensionList = extensionList ? std::u16string(extensionList) : std::u16string(extension);
  record.flag = flag;
  record.selected = 1;
  g_catalogue.types[typeId] = std::move(record);
  g_catalogue.categories[categoryId].typeIds.push_back(typeId);
  if (categoryId == kCategoryPhoto) g_catalogue.photoIds.push_back(typeId);
  if (categoryId == kCategoryVideo) g_catalogue.videoIds.push_back(typeId);
}

}  // namespace

void BuildFileTypeCatalogue() {
  std::unique_lock lock(g_catalogueMutex);
  g_catalogue.categories.clear();
  g_catalogue.types.clear();
  g_catalogue.photoIds.clear();
  g_catalogue.videoIds.clear();

  FileCategoryRecord placeholderCategory;
  placeholderCategory.name = u"XXX";
  g_catalogue.categories.assign(kCategorySlotCount, placeholderCategory);
  for (uint32_t i = 0; i < std::size(kCategoryKeys); ++i)
    SetFileCategoryLocked(kFirstCategoryId + i, GetLangText(kCategoryKeys[i]));

  // Spare slots stay out of every category and list. They count as selected, so a catalogue in
  // which the user chose nothing away is recognised as "all types selected".
  FileTypeRecord spare;
  spare.extension = u"XXX";
  g_catalogue.types.assign(kTypeSlotCount, spare);
  for (const CatalogueRow& row : kCatalogueRows)
    AddFileTypeLocked(row.typeId, row.category, row.extension, row.description, row.extensionList, 0);
}

uint32_t InitTypeNames() {
  std::lock_guard once(g_typeNamesOnceMutex);
  if (g_typeNamesInitStarted) return 1;
  g_typeNamesInitStarted = true;

  BuildFileTypeCatalogue();
  g_typeNames.assign(kTypeNameCount, u"***");
  std::vector<FileTypeRecord> types;
  GetFileTypes(types, 0);
  // Spare slots carry type id 0, so entry 0 ends up "XXX" and the spare ids keep "***".
  for (const FileTypeRecord& record : types)
    if (record.typeId < g_typeNames.size()) g_typeNames[record.typeId] = record.extension;
  for (const StructureName& structure : kStructureNames) g_typeNames[structure.code] = structure.name;
  g_typeNamesReady.store(true, std::memory_order_release);
  return 1;
}

void GetFileCategories(std::vector<FileCategoryRecord>& out, uint32_t allFlag) {
  out.clear();
  std::shared_lock lock(g_catalogueMutex);
  if (allFlag) {
    out = g_catalogue.categories;
    return;
  }
  for (uint32_t id = kFirstCategoryId; id < g_catalogue.categories.size(); ++id)
    out.push_back(g_catalogue.categories[id]);
}

void GetFileTypes(std::vector<FileTypeRecord>& out, uint32_t allFlag) {
  out.clear();
  std::shared_lock lock(g_catalogueMutex);
  if (allFlag) {
    out = g_catalogue.types;
    return;
  }
  for (uint32_t id = kFirstFileTypeId; id < g_catalogue.types.size(); ++id)
    out.push_back(g_catalogue.types[id]);
}

uint32_t SetFileTypeChoices(const std::vector<FileCategoryRecord>& categories,
                            const std::vector<FileTypeRecord>& types) {
  std::unique_lock lock(g_catalogueMutex);
  if (categories.size() != g_catalogue.categories.size() || types.size() != g_catalogue.types.size() ||
      types.empty())
    return 0;
  for (size_t i = 0; i < categories.size(); ++i) g_catalogue.categories[i].checkState = categories[i].checkState;
  for (size_t i = 0; i < types.size(); ++i) g_catalogue.types[i].selected = types[i].selected;
  return static_cast<uint32_t>(types.size());
}

uint32_t IsTypeSelected(uint32_t typeId) {
  std::shared_lock lock(g_catalogueMutex);
  return typeId < g_catalogue.types.size() ? g_catalogue.types[typeId].selected : 0;
}

bool AreAllTypesSelected() {
  std::shared_lock lock(g_catalogueMutex);
  for (uint32_t id = kFirstFileTypeId; id < g_catalogue.types.size(); ++id)
    if (g_catalogue.types[id].selected != 1) return false;
  return true;
}

uint32_t GetTypeIdByFileName(std::u16string_view fileName) {
  size_t dot = fileName.rfind(u'.');
  if (dot == std::u16string_view::npos || dot == 0) return kUnknownTypeId;
  std::u16string_view extension = fileName.substr(dot + 1);
  for (uint32_t slot = kFirstFileTypeId; slot < g_catalogue.types.size(); ++slot) {
    const FileTypeRecord& record = g_catalogue.types[slot];
    // A spare slot's "XXX" is a filler, not an extension: a file named "x.xxx" is of no type.
    if (record.typeId == 0) continue;
    if (record.extension.size() == extension.size() &&
        CompareNoCase(record.extension.data(), extension.data(), extension.size()) == 0)
      return record.typeId;
  }
  return kUnknownTypeId;
}

uint32_t GetTypeIdByFileName(const char16_t* fileName) {
  if (!fileName) return kUnknownTypeId;
  return GetTypeIdByFileName(std::u16string_view(fileName));
}

uint32_t IsPhotoType(uint32_t typeId) { return ListHolds(g_catalogue.photoIds, typeId) ? 1 : 0; }

uint32_t IsVideoType(uint32_t typeId) { return ListHolds(g_catalogue.videoIds, typeId) ? 1 : 0; }

uint32_t IsTextLikeType(uint32_t typeId) {
  for (uint32_t id : kTextLikeTypes)
    if (id == typeId) return 1;
  return 0;
}

uint32_t IsTypeEnabledFor(uint32_t typeId, const TypeEditionFacts& facts) {
  int variant = facts.productVariant % 100;
  bool photoVideoEdition = facts.movFragRecovery || facts.mtsFragRecovery || variant == 5 || variant == 6;
  if (!photoVideoEdition) return 1;
  return (IsPhotoType(typeId) || IsVideoType(typeId)) ? 1 : 0;
}

TypeEditionFacts ReadTypeEditionFacts() {
  TypeEditionFacts facts;
  facts.movFragRecovery = MovFragRecoveryEnabled.load() != 0;
  facts.mtsFragRecovery = MtsFragRecoveryEnabled.load() != 0;
  // The variant number matters only when neither switch already makes this a video edition.
  if (!facts.movFragRecovery && !facts.mtsFragRecovery) facts.productVariant = GetSoftCfgKeyNumber();
  return facts;
}

uint32_t IsTypeEnabled(uint32_t typeId) { return IsTypeEnabledFor(typeId, ReadTypeEditionFacts()); }

std::u16string TypeFolderName(const FileTypeRecord& type) {
  const char16_t* key = nullptr;
  switch (type.typeId) {
    case kTypeFolderWord: key = u"TypeFolderWord"; break;
    case kTypeFolderExcel: key = u"TypeFolderExcel"; break;
    case kTypeFolderPowerPoint: key = u"TypeFolderPowerPoint"; break;
    case kTypeFolderCameraPhotos: key = u"TypeFolderCameraPhotos"; break;
    default: return type.extension;
  }
  std::u16string name = GetLangText(key);
  return name.empty() ? type.extension : name;
}

uint32_t GetTypeName(uint32_t typeId, std::u16string& out) {
  if (typeId >= kTypeSlotCount || !g_typeNamesReady.load(std::memory_order_acquire)) return 0;
  out = g_typeNames[typeId];
  return 1;
}

