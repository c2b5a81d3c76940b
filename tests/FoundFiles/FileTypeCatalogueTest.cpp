/*
 * Checks the built file-type catalogue against a transcribed table. The catalogue is a slot array
 * of 177 type records indexed by type id, plus 13 category records of which slots 6 to 12 are
 * shown. It also checks the lookups derived from it: typing a file name by its extension, type
 * names, photo and video membership, edition limits, the text-like set and writing selections
 * back. Language texts and type names are set up once per suite, but every test rebuilds the
 * catalogue, so selection or language changes do not carry into the next test. The owner maps
 * built from kExpectedRows follow the slot rule: where an id occurs twice, the later row wins.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"

namespace {

// The catalogue as the product defines it, row by row in build order: row number, type id,
// category, extension, extension list (blank: the extension alone), description.
struct ExpectedRow {
  int row;
  uint32_t id;
  uint32_t category;
  std::u16string extension;
  // Blank means the catalogue's list is the extension alone; the slot test compares it with the
  // extension in that case.
  std::u16string extensionList;
  std::u16string description;
};

// Rows are in build order, not id order, so ids jump around. Category numbers 6 to 12 match the
// seven language keys in LoadCategoryTexts, in that order.
const std::vector<ExpectedRow> kExpectedRows = {
    {1, 37, 6, u"docx", u"", u"MS Office 2007 WORD 文档"},
    {2, 38, 6, u"xlsx", u"", u"MS Office 2007 EXCEL 文档"},
    {3, 36, 6, u"doc", u"doc;wps", u"MS Office Word 或 WPS Office WPS 文档"},
    {4, 42, 6, u"pub", u"", u"Microsoft Office Publisher 文档"},
    {5, 40, 6, u"pdf", u"pdf;ai", u"Adobe Acrobat PDF 或 Adobe Illustrator 文档"},
    {6, 87, 6, u"xls", u"xls;et", u"MS Office EXCEL 或 WPS Office ET 文档"},
    {7, 164, 6, u"rtf", u"", u"RTF 文档"},
    {8, 39, 6, u"chm", u"", u"已编译的HTML文件"},
    {9, 43, 6, u"mht", u"", u"聚合网页文件"},
    {10, 41, 6, u"hlp", u"", u"Windows Help 文件"},
    {11, 161, 6, u"txt", u"", u"文本文件"},
    {12, 165, 6, u"h", u"", u"C源代码(.h)"},
    {13, 166, 6, u"c", u"", u"C源代码(.c)"},
    {14, 167, 6, u"cpp", u"", u"C源代码(.cpp)"},
    {15, 172, 6, u"Word文档", u"doc;wps", u"MS Office Word 或 WPS Office WPS 文档"},
    {16, 173, 6, u"Excel文档", u"doc;wps", u"MS Office Word 或 WPS Office WPS 文档"},
    {17, 174, 6, u"PPT文档", u"doc;wps", u"MS Office Word 或 WPS Office WPS 文档"},
    {18, 168, 6, u"java", u"", u"C源代码(.cpp)"},
    {19, 169, 6, u"php", u"", u"C源代码(.cpp)"},
    {20, 79, 6, u"html", u"", u"C源代码(.cpp)"},
    {21, 46, 7, u"jpg", u"", u"Jpeg图像"},
    {22, 51, 7, u"tif", u"", u"TIFF图片"},
    {23, 49, 7, u"cr2", u"", u"bmp图"},
    {24, 52, 7, u"dng", u"", u"DNG RAW 照片"},
    {25, 50, 7, u"raw", u"", u"Panasonic RAW 照片"},
    {26, 144, 7, u"raf", u"", u"富士数码照片"},
    {27, 103, 7, u"arw", u"", u"SONY RAW 照片"},
    {28, 104, 7, u"orf", u"", u"OLYMPUS RAW 照片"},
    {29, 101, 7, u"sr2", u"", u"SONY SR2 RAW 照片"},
    {30, 92, 7, u"nef", u"", u"NIKON RAW 照片"},
    {31, 98, 7, u"pef", u"", u"PENTAX RAW 照片"},
    {32, 102, 7, u"mef", u"", u"Mamiya MEF RAW 照片"},
    {33, 99, 7, u"crw", u"", u"Canon CRW RAW 照片"},
    {34, 100, 7, u"x3f", u"", u"X3F RAW 照片"},
    {35, 175, 7, u"相机照片", u"", u"照片"},
    {36, 54, 9, u"mp3", u"", u"MP3 声音文件"},
    {37, 53, 9, u"wav", u"", u"波形声音文件"},
    {38, 56, 9, u"ape", u"", u"APE 无损压缩音频文件"},
    {39, 59, 9, u"wma", u"", u"WMA 音频文件"},
    {40, 57, 9, u"mid", u"", u"MIDI 音频文件"},
    {41, 55, 9, u"ogg", u"", u"OGG 音频文件"},
    {42, 58, 9, u"ra", u"", u"Real Media 音频文件"},
    {43, 69, 9, u"m4a", u"m4a;m4r", u"Apple 音频文件"},
    {44, 65, 9, u"ram", u"", u"ram"},
    {45, 70, 9, u"amr", u"", u"Adaptive Multi-Rate 文件"},
    {46, 73, 10, u"avi", u"", u"AVI 视频"},
    {47, 82, 10, u"mpg", u"mpg;mpeg;vob;m2v;h264", u"MPG 视频"},
    {48, 72, 10, u"mp4", u"", u"MP4 视频"},
    {49, 71, 10, u"m4v", u"", u"M4V 视频"},
    {50, 67, 10, u"mov", u"", u"QuickTime MOV 视频"},
    {51, 66, 10, u"rmvb", u"rmvb;rm", u"Real Media 视频"},
    {52, 68, 10, u"3gp", u"", u"QuickTime 3GP"},
    {53, 86, 10, u"mkv", u"mkv;webm;mka", u"MKV 视频"},
    {54, 64, 10, u"flv", u"flv;f4v", u"FLV 视频"},
    {55, 88, 10, u"mts", u"mts;m2ts;m2t;ts;tp;mt2s", u"MTS 视频"},
    {56, 143, 10, u"m2t", u"m2t;m2ts;m2t;ts;tp;mt2s", u"M2T 视频"},
    {57, 109, 10, u"3g2", u"", u"3G2 视频"},
    {58, 108, 10, u"wmv", u"wmv;asf", u"WMV 或 ASF 视频"},
    {59, 114, 10, u"mxf", u"", u"Material Exchange Format 视频"},
    {60, 113, 10, u"wtv", u"", u"Windows Media Center TV 视频"},
    {61, 112, 10, u"fla", u"", u"Flash 文件"},
    {62, 111, 10, u"swi", u"", u"SWiSH Max 文件"},
    {63, 110, 10, u"wrf", u"", u"WebEx 屏幕录像"},
    {64, 48, 8, u"bmp", u"", u"Bitmap位图图像"},
    {65, 45, 8, u"gif", u"", u"GIF图片"},
    {66, 44, 8, u"png", u"", u"PNG图片"},
    {67, 162, 8, u"ico", u"", u"Icon图片"},
    {68, 47, 8, u"psd", u"", u"Photoshop PSD 文件"},
    {69, 75, 8, u"dwg", u"", u"AutoCAD图像文件"},
    {70, 85, 8, u"ani", u"", u"动态光标文件"},
    {71, 76, 8, u"wmf", u"", u"Windows Metafile"},
    {72, 83, 8, u"ai", u"", u"Adobe Illustrator 文件"},
    {73, 61, 11, u"zip", u"", u"ZIP 压缩文档"},
    {74, 62, 11, u"rar", u"", u"RAR 压缩文档"},
    {75, 60, 11, u"7z", u"", u"7zip 压缩文档"},
    {76, 84, 11, u"cab", u"", u"Microsoft cab包"},
    {77, 77, 12, u"mdb", u"", u"Micorsoft Access 数据库"},
    {78, 63, 12, u"jar", u"", u"Java 文件"},
    {79, 148, 12, u"class", u"", u"Java编译文件"},
    {80, 78, 12, u"accdb", u"", u"Microsoft Access 数据库"},
    {81, 74, 12, u"exe", u"", u"Windows应用程序"},
    {82, 79, 12, u"html", u"", u"超文本标记语言文件"},
    {83, 163, 12, u"xml", u"", u"xml文件"},
    {84, 80, 12, u"dsw", u"", u"Visual Studio 工程文件"},
    {85, 81, 12, u"sln", u"", u"Visual Studio 工程文件"},
    {86, 145, 12, u"mcb", u"", u"midas文件"},
    {87, 170, 12, u"js", u"", u"midas文件"},
    {88, 171, 12, u"css", u"", u"midas文件"},
    {89, 140, 11, u"tar", u"", u"Tar 文档"},
    {90, 141, 11, u"iso", u"", u"ISO 镜像文件"},
    {91, 142, 11, u"gho", u"", u"Ghost 镜像文件"},
    {92, 116, 8, u"abr", u"", u"Photoshop Brushes 文件"},
    {93, 117, 8, u"max", u"", u"PaperPort 文件"},
    {94, 118, 8, u"cdr", u"", u"CorelDraw 图片"},
    {95, 146, 8, u"eps", u"", u"EPS 图片"},
    {96, 119, 8, u"dxf", u"", u"CAD图像交换文件"},
    {97, 120, 8, u"mb", u"", u"Maya 3D"},
    {98, 121, 8, u"psp", u"", u"PaintShop 图形文件"},
    {99, 122, 8, u"dgn", u"", u"MicroStation PowerDraft 文件"},
    {100, 123, 8, u"exb", u"", u"CAXA 电子图板文件"},
    {101, 124, 8, u"jnb", u"", u"SigmaPlot 文件"},
    {102, 125, 8, u"dcd", u"", u"DesignCAD 图形文件"},
    {103, 126, 8, u"qcd", u"", u"QuickCAD 图形文件"},
    {104, 127, 8, u"tcw", u"", u"TurboCAD 图形文件"},
    {105, 128, 8, u"qxp", u"", u"QuarkXPress Project 文件"},
    {106, 129, 8, u"qpt", u"", u"QuarkXPress Template 文件"},
    {107, 130, 8, u"sdr", u"sdr;sdt", u"SmartDraw 图形文件"},
    {108, 131, 8, u"pzf", u"", u"GraphPad Prism 文件"},
    {109, 132, 8, u"emf", u"", u"Windows增强型图元文件"},
    {110, 133, 8, u"oci", u"", u"OpenCanvas 图形文件"},
    {111, 134, 8, u"icc", u"", u"Color profiles 文件"},
    {112, 135, 8, u"pcb", u"", u"PROTEL PCB 文件"},
    {113, 136, 8, u"tpf", u"", u"蒙泰排版文件"},
    {114, 137, 8, u"gjd", u"", u"GJD 文件"},
    {115, 138, 8, u"vfb", u"", u"FontLab"},
    {116, 139, 8, u"sldprt", u"", u"SolibWorks 图形文件"},
    {117, 105, 9, u"au", u"", u"Sun/NeXT 音频文件"},
    {118, 106, 9, u"aif", u"aif;afc;aiff", u"AIF 音频文件"},
    {119, 107, 9, u"mmf", u"", u"MMF 音频文件"},
    {120, 89, 6, u"pptx", u"", u"MS Office 2007 PowerPoint 文档"},
    {121, 90, 6, u"ppt", u"ppt;pps;dps", u"MS Office PowerPoint 或 WPS Office DPS 文档"},
    {122, 97, 6, u"one", u"", u"MS OneNote 文档"},
    {123, 96, 6, u"vsd", u"", u"Microsoft Office Visio 文档"},
    {124, 91, 6, u"mpp", u"", u"Microsoft Office Project 文档"},
    {125, 93, 6, u"p65", u"", u"Page Maker 文档"},
    {126, 94, 6, u"xps", u"", u"XML 电子文件"},
    {127, 95, 6, u"rpt", u"", u"Crystal Reports 文件"},
    {128, 150, 8, u"jp2", u"", u"JPEG 2000 图像"},
    {129, 151, 8, u"mng", u"", u"MNG 动画图像"},
    {130, 152, 8, u"jbg", u"", u"JBIG 图像"},
};

// The ids of the category 7 rows in table order. Camera-photo group 175 is included and bmp 48 is
// not, because bmp sits in category 8.
const std::vector<uint32_t> kExpectedPhotoIds = {46, 51, 49, 52, 50, 144, 103, 104, 101, 92, 98, 102, 99, 100, 175};
// The ids of the category 10 rows in table order; the audio row for ram (65) is not among them.
const std::vector<uint32_t> kExpectedVideoIds = {73, 82, 72, 71, 67, 66, 68, 86, 64, 88,
                                                 143, 109, 108, 114, 113, 112, 111, 110};

// Folds only ASCII a to z, so mixed names such as "Word文档" become "WORD文档" and keep their other
// characters.
std::u16string UpperAscii(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return s;
}

class FileTypeCatalogueTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite; the category texts must be present before InitTypeNames.
  static void SetUpTestSuite() {
    LoadCategoryTexts();
    InitTypeNames();
  }
  // Every test starts from a freshly built catalogue (fresh check states and selected flags).
  void SetUp() override {
    LoadCategoryTexts();  // a configuration test may have emptied the language table
    BuildFileTypeCatalogue();
  }
  // Each line is "Key:Text". The shown-category test expects these seven texts as the names of
  // categories 6 to 12, in this order.
  static void LoadCategoryTexts() {
    for (const char16_t* line : {u"Document:Documents", u"Photo:Photos", u"Image:Images", u"Audio:Audio",
                                 u"Video:Videos", u"ZipFile:Archives", u"Other:Other files"})
      AddLanguageLine(line);
    SetLanguageLoaded(true);
  }
};

// Guards the oracle itself before it is used. There must be 130 rows numbered 1 to 130 and 129
// distinct ids, and only id 79 may appear twice.
TEST_F(FileTypeCatalogueTest, TheTranscribedTableHasTheShapeTheProductDescribes) {
  ASSERT_EQ(kExpectedRows.size(), 130u);
  std::map<uint32_t, int> timesAdded;
  for (size_t i = 0; i < kExpectedRows.size(); ++i) {
    EXPECT_EQ(kExpectedRows[i].row, static_cast<int>(i + 1));
    ++timesAdded[kExpectedRows[i].id];
  }
  EXPECT_EQ(timesAdded.size(), 129u);
  for (const auto& [id, times] : timesAdded) EXPECT_EQ(times, id == 79 ? 2 : 1) << id;
}

TEST_F(FileTypeCatalogueTest, EveryTypeSlotHoldsItsRowOrIsSpare) {
  std::vector<FileTypeRecord> types;
  // The argument 1 asks for every slot, 0 to 176; the shown-only form is tested separately.
  GetFileTypes(types, 1);
  ASSERT_EQ(types.size(), 177u);

  // The later of two rows for one id owns the slot (79: "html" under Other).
  std::map<uint32_t, const ExpectedRow*> owner;
  for (const ExpectedRow& row : kExpectedRows) owner[row.id] = &row;

  for (uint32_t slot = 0; slot < types.size(); ++slot) {
    const FileTypeRecord& record = types[slot];
    SCOPED_TRACE(slot);
    auto it = owner.find(slot);
    // A slot with no row is spare: type id 0, extension "XXX", no texts, and a category outside 6
    // to 12.
    if (it == owner.end()) {
      EXPECT_EQ(record.typeId, 0u);
      EXPECT_EQ(record.extension, u"XXX");
      EXPECT_TRUE(record.description.empty());
      EXPECT_TRUE(record.extensionList.empty());
      EXPECT_TRUE(record.category < 6 || record.category > 12);  // in no category
      continue;
    }
    const ExpectedRow& row = *it->second;
    EXPECT_EQ(record.typeId, row.id);
    EXPECT_EQ(record.category, row.category);
    EXPECT_EQ(record.extension, row.extension);
    // For example, the docx row has a blank list, so slot 37's list must read "docx"; the doc
    // row's list "doc;wps" is kept as written.
    EXPECT_EQ(record.extensionList, row.extensionList.empty() ? row.extension : row.extensionList);
    EXPECT_EQ(record.description, row.description);
    // A freshly built record has flag 0 and is selected.
    EXPECT_EQ(record.flag, 0u);
    EXPECT_EQ(record.selected, 1u);
  }
  EXPECT_EQ(types[79].category, 12u);
  EXPECT_EQ(types[79].description, u"超文本标记语言文件");
  // Slot 49 carries the description text of its own row, as transcribed.
  EXPECT_EQ(types[49].description, u"bmp图");
  EXPECT_EQ(types[173].extensionList, u"doc;wps");
}

TEST_F(FileTypeCatalogueTest, CategoriesListTheirTypesInTableOrder) {
  std::vector<FileCategoryRecord> all;
  // With 1 all 13 category slots come back; slots 0 to 5 are placeholders with no types, checked
  // by default.
  GetFileCategories(all, 1);
  ASSERT_EQ(all.size(), 13u);
  for (uint32_t slot = 0; slot < 6; ++slot) {
    EXPECT_EQ(all[slot].id, 0u);
    EXPECT_EQ(all[slot].name, u"XXX");
    EXPECT_EQ(all[slot].checkState, 1u);
    EXPECT_TRUE(all[slot].typeIds.empty());
  }

  std::vector<FileCategoryRecord> shown;
  // With 0 only the seven real categories come back, numbered 6 to 12.
  GetFileCategories(shown, 0);
  ASSERT_EQ(shown.size(), 7u);
  const std::u16string names[] = {u"Documents", u"Photos", u"Images", u"Audio",
                                  u"Videos", u"Archives", u"Other files"};
  for (uint32_t i = 0; i < 7; ++i) {
    const FileCategoryRecord& category = shown[i];
    SCOPED_TRACE(category.id);
    EXPECT_EQ(category.id, 6 + i);
    EXPECT_EQ(category.name, names[i]);
    EXPECT_EQ(category.checkState, 1u);
    std::vector<uint32_t> expected;
    // Built from the rows in table order. Id 79 therefore appears under Document (row 20) and
    // under Other (row 82).
    for (const ExpectedRow& row : kExpectedRows)
      if (row.category == category.id) expected.push_back(row.id);
    EXPECT_EQ(category.typeIds, expected);
  }
  // html stays listed under Document even though its slot belongs to Other.
  EXPECT_NE(std::find(shown[0].typeIds.begin(), shown[0].typeIds.end(), 79u), shown[0].typeIds.end());
  EXPECT_EQ(shown[1].typeIds, kExpectedPhotoIds);
  EXPECT_EQ(shown[4].typeIds, kExpectedVideoIds);
}

TEST_F(FileTypeCatalogueTest, PhotoAndVideoListsHoldExactlyTheirCategories) {
  const std::set<uint32_t> photos(kExpectedPhotoIds.begin(), kExpectedPhotoIds.end());
  const std::set<uint32_t> videos(kExpectedVideoIds.begin(), kExpectedVideoIds.end());
  // The scan runs past the last slot, so any id from 177 to 299 must answer 0 for both lists.
  for (uint32_t id = 0; id < 300; ++id) {
    EXPECT_EQ(IsPhotoType(id), photos.count(id) ? 1u : 0u) << id;
    EXPECT_EQ(IsVideoType(id), videos.count(id) ? 1u : 0u) << id;
  }
  EXPECT_EQ(IsPhotoType(48), 0u);   // bmp is an Image type
  EXPECT_EQ(IsPhotoType(175), 1u);
  EXPECT_EQ(IsVideoType(143), 1u);
  EXPECT_EQ(IsVideoType(65), 0u);   // ram is an Audio type
}

// 141 slots: 176 − 36 + 1, from the first row's slot (36, doc) to the last spare slot.
TEST_F(FileTypeCatalogueTest, ShownTypesAreSlots36To176) {
  std::vector<FileTypeRecord> types;
  GetFileTypes(types, 0);
  ASSERT_EQ(types.size(), 141u);
  EXPECT_EQ(types.front().typeId, 36u);
  EXPECT_EQ(types.front().extension, u"doc");
  EXPECT_EQ(types.back().typeId, 0u);  // slot 176 is spare
  EXPECT_EQ(types.back().extension, u"XXX");
}

TEST_F(FileTypeCatalogueTest, FileNamesAreTypedByTheirLastExtension) {
  struct Case {
    const char16_t* name;
    uint32_t expected;
  };
  // Typing goes by the part after the last dot, compared against each slot's extension field only,
  // ignoring its extension list. So "archive.tar.gz" and "movie.mpeg" both give 234, and "logo.ai"
  // gives 83, not pdf's 40. A name with nothing before the dot (".jpg"), nothing after it
  // ("trailing.") or no dot at all also gives 234.
  const Case cases[] = {
      {u"Photo.JPG", 46},       {u"IMG_0001.JPG", 46},  {u"a.b.jpg", 46},     {u"x.JpG", 46},
      {u"notes.txt", 161},      {u"archive.tar.gz", 234},                    {u"archive.tar", 140},
      {u"movie.mpeg", 234},     // mpeg is only in the list of type 82
      {u"noextension", 234},    {u".jpg", 234},         {u"", 234},           {u"trailing.", 234},
      {u"page.html", 79},       {u"a.Word文档", 172},   {u"a.WORD文档", 172},  {u"clip.m2t", 143},
      {u"clip.mts", 88},        {u"logo.ai", 83},       {u"report.docx", 37}, {u"x.c", 166},
      {u"x.jpgx", 234},         {u"x.jp", 234},
      {u"a.\xFF2A\xFF30\xFF27", 234},  // full-width JPG: only ASCII letters fold
      // "XXX" fills the spare slots; it is not an extension of any type.
      {u"data.xxx", 234},       {u"DATA.XXX", 234},
  };
  for (const Case& c : cases) EXPECT_EQ(GetTypeIdByFileName(c.name), c.expected) << testing::PrintToString(std::u16string(c.name));
  // A null pointer and an empty view both take the no-extension path.
  EXPECT_EQ(GetTypeIdByFileName(static_cast<const char16_t*>(nullptr)), 234u);
  EXPECT_EQ(GetTypeIdByFileName(std::u16string_view()), 234u);

  // Every row's extension, in any case, types a file as the slot that holds it.
  std::map<uint32_t, const ExpectedRow*> owner;
  for (const ExpectedRow& row : kExpectedRows) owner[row.id] = &row;
  // Walks owner, not the rows, so the html probe expects the slot holder 79; row 20's id is also
  // 79, so both rows agree.
  for (const auto& [id, row] : owner) {
    EXPECT_EQ(GetTypeIdByFileName(u"file." + row->extension), id);
    EXPECT_EQ(GetTypeIdByFileName(u"FILE." + UpperAscii(row->extension)), id);
  }
}

TEST_F(FileTypeCatalogueTest, TypeNamesAreExtensions) {
  std::map<uint32_t, const ExpectedRow*> owner;
  for (const ExpectedRow& row : kExpectedRows) owner[row.id] = &row;
  // Ids 1 to 176 all answer 1. A spare slot among them, such as 115, gives "***" rather than its
  // "XXX" extension.
  for (uint32_t id = 1; id < 177; ++id) {
    std::u16string name;
    EXPECT_EQ(GetTypeName(id, name), 1u);
    auto it = owner.find(id);
    EXPECT_EQ(name, it == owner.end() ? u"***" : it->second->extension) << id;
  }
  std::u16string name;
  EXPECT_EQ(GetTypeName(46, name), 1u);
  EXPECT_EQ(name, u"jpg");
  EXPECT_EQ(GetTypeName(0, name), 1u);
  EXPECT_EQ(name, u"XXX");  // the spare slots all carry type id 0
  EXPECT_EQ(GetTypeName(115, name), 1u);
  EXPECT_EQ(name, u"***");

  name = u"keep";
  // Ids from 177 up answer 0 and leave the output string as it was, shown by "keep" surviving
  // three calls.
  EXPECT_EQ(GetTypeName(177, name), 0u);
  EXPECT_EQ(GetTypeName(221, name), 0u);
  EXPECT_EQ(GetTypeName(0xFFFFFFFFu, name), 0u);
  EXPECT_EQ(name, u"keep");
}

// The names code uses for type ids must hold the catalogue's ids: a name bound to a neighbour's
// value would make a checker, a preview or a view handle another type's files.
TEST_F(FileTypeCatalogueTest, NamedTypeIdsHoldTheirCatalogueRows) {
  // Each named constant must read back its row's extension through GetTypeName; kTypeRiff must
  // land on a spare slot, which answers "***".
  const struct {
    uint32_t id;
    const char16_t* extension;
  } named[] = {
      {kTypeDoc, u"doc"}, {kTypeDocx, u"docx"}, {kTypeXlsx, u"xlsx"}, {kTypeChm, u"chm"}, {kTypePdf, u"pdf"},
      {kTypeHlp, u"hlp"}, {kTypePub, u"pub"}, {kTypeMht, u"mht"}, {kTypeXls, u"xls"}, {kTypePptx, u"pptx"},
      {kTypePpt, u"ppt"}, {kTypeTxt, u"txt"}, {kTypeRtf, u"rtf"}, {kTypeH, u"h"}, {kTypeC, u"c"},
      {kTypeCpp, u"cpp"}, {kTypeJava, u"java"}, {kTypePhp, u"php"}, {kTypeJs, u"js"}, {kTypeCss, u"css"},
      {kTypePng, u"png"}, {kTypeGif, u"gif"}, {kTypeJpeg, u"jpg"}, {kTypePsd, u"psd"}, {kTypeBmp, u"bmp"},
      {kTypeDwg, u"dwg"}, {kTypeWmf, u"wmf"}, {kTypeAni, u"ani"}, {kTypeCdr, u"cdr"}, {kTypeEmf, u"emf"},
      {kTypeEps, u"eps"}, {kTypeIco, u"ico"}, {kTypeCr2, u"cr2"}, {kTypeRaw, u"raw"}, {kTypeTiff, u"tif"},
      {kTypeDng, u"dng"}, {kTypeNef, u"nef"}, {kTypePef, u"pef"}, {kTypeCrw, u"crw"}, {kTypeX3f, u"x3f"},
      {kTypeSr2, u"sr2"}, {kTypeMef, u"mef"}, {kTypeArw, u"arw"}, {kTypeOrf, u"orf"}, {kTypeRaf, u"raf"},
      {kTypeWav, u"wav"}, {kTypeMp3, u"mp3"}, {kTypeOgg, u"ogg"}, {kTypeApe, u"ape"}, {kTypeMidi, u"mid"},
      {kTypeWma, u"wma"}, {kTypeRam, u"ram"}, {kTypeM4a, u"m4a"}, {kTypeFlv, u"flv"}, {kTypeRmvb, u"rmvb"},
      {kTypeMov, u"mov"}, {kType3gp, u"3gp"}, {kTypeM4v, u"m4v"}, {kTypeMp4, u"mp4"}, {kTypeMpg, u"mpg"},
      {kTypeMkv, u"mkv"}, {kTypeMts, u"mts"}, {kTypeAvi, u"avi"}, {kTypeWmv, u"wmv"}, {kTypeM2t, u"m2t"},
      {kType7z, u"7z"}, {kTypeZip, u"zip"}, {kTypeRar, u"rar"}, {kTypeCab, u"cab"}, {kTypeJar, u"jar"},
      {kTypeExe, u"exe"}, {kTypeMdb, u"mdb"}, {kTypeAccdb, u"accdb"}, {kTypeHtml, u"html"}, {kTypeDsw, u"dsw"},
      {kTypeSln, u"sln"}, {kTypeMcb, u"mcb"}, {kTypeRiff, u"***"}, {kTypeClass, u"class"}, {kTypeXml, u"xml"}
  };
  std::vector<FileTypeRecord> types;
  GetFileTypes(types, 1);
  for (const auto& n : named) {
    std::u16string name;
    ASSERT_EQ(GetTypeName(n.id, name), 1u) << n.id;
    EXPECT_EQ(name, n.extension) << n.id;
  }
  // The three office group folders sit in Document and the camera group in Photo, so category
  // filters treat them like their members.
  for (uint32_t folder : {kTypeFolderWord, kTypeFolderExcel, kTypeFolderPowerPoint}) {
    EXPECT_EQ(types[folder].category, kCategoryDocument) << folder;
  }
  EXPECT_EQ(types[kTypeFolderCameraPhotos].category, kCategoryPhoto);
}

// The group folders are named by the language; without a text for their key they keep the fixed
// text of the catalogue. Every other folder is its type's extension.
TEST_F(FileTypeCatalogueTest, TypeFoldersOfTheGroupsAreNamedByTheLanguage) {
  std::vector<FileTypeRecord> types;
  GetFileTypes(types, 1);
  const struct {
    uint32_t id;
    const char16_t* line;
    const char16_t* english;
  } groups[] = {{172, u"TypeFolderWord:Word documents", u"Word documents"},
                {173, u"TypeFolderExcel:Excel workbooks", u"Excel workbooks"},
                {174, u"TypeFolderPowerPoint:PowerPoint presentations", u"PowerPoint presentations"},
                {175, u"TypeFolderCameraPhotos:Camera photos", u"Camera photos"}};
  // Before any group key is in the language table, the folder name falls back to the catalogue's
  // extension text.
  for (const auto& g : groups) EXPECT_EQ(TypeFolderName(types[g.id]), types[g.id].extension) << g.id;
  for (const auto& g : groups) AddLanguageLine(g.line);
  for (const auto& g : groups) EXPECT_EQ(TypeFolderName(types[g.id]), g.english) << g.id;
  EXPECT_EQ(types[172].extension, u"Word\u6587\u6863");  // names still typed by the catalogue's text
  // Non-group slots, spare ones included, are named by their extension whatever the language
  // holds.
  EXPECT_EQ(TypeFolderName(types[46]), u"jpg");
  EXPECT_EQ(TypeFolderName(types[176]), u"XXX");
  // Empties the table; the next SetUp puts the category texts back.
  ClearLanguageTable();
}

TEST_F(FileTypeCatalogueTest, PhotoAndVideoEditionsKeepOnlyPhotoAndVideoTypes) {
  struct Case {
    TypeEditionFacts facts;
    bool restricted;
  };
  // Product variants 0, 104 and 107 leave every type enabled, while 105, 106, 5 and 206 restrict.
  // Either flag set also restricts, even with variant 104 or 0.
  const Case cases[] = {
      {{false, false, 0}, false},   {{false, false, 104}, false}, {{false, false, 107}, false},
      {{false, false, 105}, true},  {{false, false, 106}, true},  {{false, false, 5}, true},
      {{false, false, 206}, true},  {{true, false, 104}, true},   {{false, true, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.facts.productVariant);
    for (uint32_t id = 0; id < 256; ++id) {
      // A restricted edition keeps exactly the ids that IsPhotoType or IsVideoType accept; an open
      // one keeps all 256.
      uint32_t expected = !c.restricted || IsPhotoType(id) || IsVideoType(id) ? 1 : 0;
      EXPECT_EQ(IsTypeEnabledFor(id, c.facts), expected) << id;
    }
  }
  const TypeEditionFacts photoEdition{false, false, 105};
  EXPECT_EQ(IsTypeEnabledFor(46, photoEdition), 1u);
  EXPECT_EQ(IsTypeEnabledFor(73, photoEdition), 1u);
  EXPECT_EQ(IsTypeEnabledFor(36, photoEdition), 0u);
  // Neither 234 nor 221 is a photo or video id, so both are off under variant 105.
  EXPECT_EQ(IsTypeEnabledFor(234, photoEdition), 0u);
  EXPECT_EQ(IsTypeEnabledFor(221, photoEdition), 0u);
}

TEST_F(FileTypeCatalogueTest, IsTypeEnabledReadsTheInstalledEdition) {
  ResetConfigStore();
  // With no configuration loaded the edition facts restrict nothing, so doc (36) stays on.
  EXPECT_EQ(IsTypeEnabled(36), 1u);  // nothing loaded: no edition restricts

  SetBaseCfgValue(u"Version", u"Standard");
  SetConfigLoaded(true);
  // The default key 105 restricts to photo and video types: doc goes off, jpg and avi stay on.
  ASSERT_TRUE(MatchCfgLine(u"Default-Key:105", u"Standard", u"Key:"));
  EXPECT_EQ(IsTypeEnabled(36), 0u);
  EXPECT_EQ(IsTypeEnabled(46), 1u);
  EXPECT_EQ(IsTypeEnabled(73), 1u);

  // A "Standard-Key" line for the loaded version replaces the default with 104, which lifts the
  // limit.
  ASSERT_TRUE(MatchCfgLine(u"Standard-Key:104", u"Standard", u"Key:"));
  EXPECT_EQ(IsTypeEnabled(36), 1u);
  // Setting the MTS flag restricts even under 104: doc goes off and mts (88) stays on. The MOV
  // flag does the same for 234 and mov (67).
  MtsFragRecoveryEnabled = 1;
  EXPECT_EQ(IsTypeEnabled(36), 0u);
  EXPECT_EQ(IsTypeEnabled(88), 1u);
  MtsFragRecoveryEnabled = 0;
  MovFragRecoveryEnabled = 1;
  EXPECT_EQ(IsTypeEnabled(234), 0u);
  EXPECT_EQ(IsTypeEnabled(67), 1u);

  // After the reset nothing is loaded, and 234 is on again even though the MOV flag is still 1.
  ResetConfigStore();
  EXPECT_EQ(IsTypeEnabled(234), 1u);
}

TEST_F(FileTypeCatalogueTest, TextLikeTypesAreTheFixedSet) {
  // The text-like set is these 15 ids exactly; every other id up to 299 must answer 0.
  const std::set<uint32_t> textLike = {40, 43, 44, 45, 46, 49, 79, 161, 165, 166, 167, 168, 169, 170, 171};
  for (uint32_t id = 0; id < 300; ++id) EXPECT_EQ(IsTextLikeType(id), textLike.count(id) ? 1u : 0u) << id;
}

TEST_F(FileTypeCatalogueTest, DeepScanChoicesAreWrittenBackAndSurviveASecondInit) {
  // A fresh build has every type selected.
  EXPECT_TRUE(AreAllTypesSelected());
  std::vector<FileCategoryRecord> categories;
  std::vector<FileTypeRecord> types;
  GetFileCategories(categories, 1);
  GetFileTypes(types, 1);
  types[46].selected = 0;
  categories[kCategoryPhoto].checkState = 2;
  types[46].description = u"edited";  // the tree never edits texts; they are not taken
  // The full vectors are accepted, and the call returns 177, the number of type slots. Only the
  // selected flags and check states are taken from them.
  EXPECT_EQ(SetFileTypeChoices(categories, types), 177u);

  EXPECT_EQ(IsTypeSelected(46), 0u);
  EXPECT_EQ(IsTypeSelected(51), 1u);
  // Ids past the slot range count as not selected.
  EXPECT_EQ(IsTypeSelected(500), 0u);
  EXPECT_FALSE(AreAllTypesSelected());

  // InitTypeNames was already run by the suite setup, so it returns 1 and does not rebuild.
  // Written choices and texts stay as they are.
  EXPECT_EQ(InitTypeNames(), 1u);  // already done: changes nothing
  std::vector<FileCategoryRecord> categoriesAfter;
  std::vector<FileTypeRecord> typesAfter;
  GetFileCategories(categoriesAfter, 1);
  GetFileTypes(typesAfter, 1);
  EXPECT_EQ(categoriesAfter[kCategoryPhoto].checkState, 2u);
  EXPECT_EQ(typesAfter[46].selected, 0u);
  // The edited description was not taken, so the catalogue still holds the row's text.
  EXPECT_EQ(typesAfter[46].description, u"Jpeg图像");
  std::u16string name;
  EXPECT_EQ(GetTypeName(46, name), 1u);
  EXPECT_EQ(name, u"jpg");

  // Cut vectors (as the shown-only queries give them) are refused whole.
  std::vector<FileTypeRecord> shownTypes;
  // The shown-only query gives 141 records starting at slot 36, so index 10 is slot 46.
  GetFileTypes(shownTypes, 0);
  shownTypes[10].selected = 0;
  // A vector shorter than the slot array is refused as a whole, so none of its entries is written.
  EXPECT_EQ(SetFileTypeChoices(categoriesAfter, shownTypes), 0u);
  EXPECT_EQ(IsTypeSelected(46), 0u);
  // Slot 46 is still unselected from the earlier write, not from this refused one; slot 37 keeps
  // its fresh selection.
  EXPECT_EQ(IsTypeSelected(36 + 10), 0u);
  EXPECT_EQ(IsTypeSelected(37), 1u);
}

}  // namespace
