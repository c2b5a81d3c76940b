#include "Dialogs/Templates.h"

#include <QDateEdit>
#include <QLocale>
#include <QButtonGroup>
#include <QProgressBar>
#include <QRegularExpressionValidator>
#include <QWidget>

#include <algorithm>

#include "Base/LanguageTable.h"
#include "CkCtrl/FileFormatTreeCtrl.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinList.h"
#include "Skin/SkinStatic.h"

namespace {

// The locale's long date format without the weekday, so two pickers fit on one row.
QString LongDateWithoutWeekday() {
  QString format = QLocale().dateFormat(QLocale::LongFormat);
  format.remove(QRegularExpression(QStringLiteral("d{4}[,.]?\\s*|\\s*[,.]?\\s*d{4}")));
  return format.trimmed();
}

ControlTemplate Button(int id, QRect rect, const char* key, const char* fallback, bool hidden = false) {
  return {id, ControlKind::kButton, rect, QString::fromLatin1(key), QString::fromUtf8(fallback), hidden};
}
ControlTemplate Label(int id, QRect rect, const char* key, const char* fallback, bool hidden = false) {
  return {id, ControlKind::kLabel, rect, QString::fromLatin1(key), QString::fromUtf8(fallback), hidden};
}

// The about box: one line every 24 px from y 48, OK centred at the bottom. Without the own
// brand's two lines the dialog is cut to 240 px and OK moves up with it.
DialogLayoutTemplate AboutTemplate() {
  DialogLayoutTemplate t{{kAboutTemplate, QSize(380, 296), 0, QStringLiteral("About")}, {}};
  const struct {
    int id;
    const char* key;
    const char* fallback;
    bool hidden;
  } lines[] = {
      {1037, "Tpl100_1037", "软件名称：", false}, {1038, "Tpl100_1038", "版权所有：", false},
      {1008, "Tpl100_1008", "官方网站：", false}, {1002, "Tpl100_1002", "软件版本：", false},
      {1003, "Tpl100_1003", "创建时间：", false}, {1005, "Tpl100_1005", "客服邮箱：", false},
      {1004, "Tpl100_1004", "软件开发：", false}, {1006, "Tpl100_1006", "服务号：", true},
  };
  int y = 48;
  for (const auto& line : lines) {
    t.controls.push_back(Label(line.id, QRect(20, y, 340, 20), line.key, line.fallback, line.hidden));
    y += 24;
  }
  t.controls.push_back(Button(1, QRect(149, 296 - 40, 82, 28), "OK", "OK"));
  return t;
}

// The message box is laid out from its text when it opens; the template holds its two buttons.
DialogLayoutTemplate MessageTemplate() {
  DialogLayoutTemplate t{{kMessageTemplate, QSize(300, 150), 0, QStringLiteral("Message")}, {}};
  t.controls.push_back(Button(1, QRect(53, 107, 82, 28), "OK", "OK"));
  t.controls.push_back(Button(2, QRect(165, 107, 82, 28), "Cancel", "Cancel"));
  return t;
}

// The support dialog: mode 0 makes it 340 x 255, mode 1 300 x 315; its text lines are drawn, the
// labels holding the contact values stay hidden.
DialogLayoutTemplate SupporterTemplate() {
  DialogLayoutTemplate t{{kSupporterTemplate, QSize(340, 255), 0, QString()}, {}};
  const int hiddenLabels[] = {1044, 1043, 1045, 1046, 1128, 1129, 1127};
  int y = 50;
  for (int id : hiddenLabels) {
    t.controls.push_back(Label(id, QRect(20, y, 300, 20), "", "", true));
    y += 20;
  }
  t.controls.push_back(Button(1131, QRect(65, 209, 90, 28), "SupportChat", "免费咨询"));
  t.controls.push_back(Button(2, QRect(185, 209, 90, 28), "Close", "关闭"));
  return t;
}

// The progress dialog: no caption buttons; a title line (hidden), four lines from x 17 to 428, the
// progress bar where the first line would be, Stop at the bottom right.
DialogLayoutTemplate ProgressTemplate() {
  DialogLayoutTemplate t{{kProgressDlgTemplate, QSize(445, 190), 0, QStringLiteral("ProcessInfo")}, {}};
  t.controls.push_back(Label(1005, QRect(17, 45, 411, 20), "", "", true));
  for (int i = 0; i < 4; ++i) t.controls.push_back(Label(1001 + i, QRect(17, 70 + 20 * i, 411, 20), "", ""));
  t.controls.push_back({1017, ControlKind::kProgress, QRect(17, 45, 411, 20), QString(), QString(), false});
  t.controls.push_back(Button(246, QRect(278, 150, 70, 25), "PauseScan", "暂停", true));
  t.controls.push_back(Button(1, QRect(360, 150, 70, 25), "Tpl133_1", "退出"));
  for (int id : {1006, 1007, 1008}) t.controls.push_back(Label(id, QRect(17, 150, 250, 20), "", "", true));
  return t;
}

// The scan-progress pane, sized by the results page; its controls stand where OnSkinSize puts them
// at 600 x 80.
DialogLayoutTemplate ScanPaneTemplate() {
  DialogLayoutTemplate t{{kScanPaneTemplate, QSize(600, 80), 0, QString()}, {}};
  t.controls.push_back(Label(1001, QRect(70, 18, 290, 13), "", ""));
  t.controls.push_back({1104, ControlKind::kProgress, QRect(70, 37, 290, 6), QString(), QString(), false});
  t.controls.push_back(Button(1105, QRect(381, 22, 90, 36), "PauseScan", "暂停"));
  t.controls.push_back(Label(1002, QRect(70, 49, 290, 13), "", ""));
  t.controls.push_back({1106, ControlKind::kPictureButton, QRect(483, 22, 102, 36), QStringLiteral("SaveProgress"),
                        QString(), false});
  t.controls.push_back(Button(1107, QRect(381, 22, 90, 36), "", "", true));
  return t;
}

// ---- Search, rename and deep-scan settings ----

ControlTemplate Row(int id, ControlKind kind, QRect rect, const char* key, const char* fallback, bool hidden = false,
                    uint32_t style = 0) {
  return {id, kind, rect, QString::fromLatin1(key), QString::fromUtf8(fallback), hidden, style};
}
ControlTemplate RightLabel(int id, QRect rect, const char* key, const char* fallback, bool hidden = false) {
  return Row(id, ControlKind::kLabel, rect, key, fallback, hidden, SS_RIGHT | SS_CENTERIMAGE);
}
ControlTemplate Edit(int id, QRect rect, uint32_t style = 0) {
  return Row(id, ControlKind::kEdit, rect, "", "", false, style);
}
// OK and the second button at the bottom right of a dialog of that size.
void AddOkPair(DialogLayoutTemplate& t, const char* secondKey, const char* secondFallback, const char* okFallback) {
  const QSize size = t.dialog.size;
  const int second = size.width() - 15 - 82, top = size.height() - 15 - 28;
  t.controls.push_back(Button(1, QRect(second - 15 - 82, top, 82, 28), "OK", okFallback));
  t.controls.push_back(Button(2, QRect(second, top, 82, 28), secondKey, secondFallback));
}

// The search dialog: keywords, size range in KiB with readable sizes, creation and modification
// ranges; the enable box and the access range are kept hidden.
DialogLayoutTemplate FileFilterTemplate() {
  DialogLayoutTemplate t{{kFileFilterTemplate, QSize(470, 250), 0, QStringLiteral("FileSearchSet")}, {}};
  constexpr int kCol = 96, kX = 15 + kCol;
  t.controls.push_back(Row(1085, ControlKind::kCheckBox, QRect(15, 50, 200, 24), "Tpl270_1085", "启用文件过滤", true));
  t.controls.push_back(RightLabel(1089, QRect(15, 50, kCol, 24), "", ""));
  t.controls.push_back(Edit(1090, QRect(kX, 50, 455 - kX, 24)));
  t.controls.push_back(RightLabel(1091, QRect(15, 84, kCol, 24), "", ""));
  const int half = (455 - kX - 20) / 2;
  t.controls.push_back(Edit(1087, QRect(kX, 84, 80, 24)));
  t.controls.push_back(Row(1092, ControlKind::kLabel, QRect(kX + 84, 84, half - 84, 24), "", "", false, SS_CENTERIMAGE));
  t.controls.push_back(Row(1100, ControlKind::kLabel, QRect(kX + half, 84, 20, 24), "", "-", false, SS_CENTER | SS_CENTERIMAGE));
  t.controls.push_back(Edit(1088, QRect(455 - half, 84, 80, 24)));
  t.controls.push_back(Row(1102, ControlKind::kLabel, QRect(455 - half + 84, 84, half - 84, 24), "", "", false, SS_CENTERIMAGE));
  const struct {
    int label, from, arrow, to, y;
    bool hidden;
  } ranges[] = {{1094, 1093, 1099, 1095, 118, false}, {1097, 1096, 1101, 1098, 152, false}, {1104, 1103, 1106, 1105, 186, true}};
  const int pickerWidth = half;
  for (const auto& r : ranges) {
    t.controls.push_back(RightLabel(r.label, QRect(15, r.y, kCol, 24), "", "", r.hidden));
    t.controls.push_back(Row(r.from, ControlKind::kDatePicker, QRect(kX, r.y, pickerWidth, 24), "", "", r.hidden));
    t.controls.push_back(Row(r.arrow, ControlKind::kLabel, QRect(kX + pickerWidth, r.y, 20, 24), "", "-", r.hidden,
                             SS_CENTER | SS_CENTERIMAGE));
    t.controls.push_back(Row(r.to, ControlKind::kDatePicker, QRect(455 - pickerWidth, r.y, pickerWidth, 24), "", "", r.hidden));
  }
  AddOkPair(t, "Cancel", "Cancel", "OK");
  return t;
}

// The rename dialog: one name row.
DialogLayoutTemplate RenameTemplate() {
  DialogLayoutTemplate t{{kRenameTemplate, QSize(360, 140), 0, QStringLiteral("Rename")}, {}};
  t.controls.push_back(RightLabel(1122, QRect(15, 50, 80, 24), "", ""));
  t.controls.push_back(Edit(1110, QRect(95, 50, 250, 24)));
  AddOkPair(t, "Cancel", "Cancel", "OK");
  return t;
}

// The deep-scan settings dialog: two tabs over a 500 x 230 page area, the hint beside the tabs,
// help at the bottom left (the defaults button stays hidden), OK and Close at the bottom right.
DialogLayoutTemplate DeepScanSetTemplate() {
  DialogLayoutTemplate t{{kDeepScanSetTemplate, QSize(520, 350), 0, QStringLiteral("ParamSet")}, {}};
  t.controls.push_back(Button(1067, QRect(25, 45, 75, 25), "Tpl264_1067", "常规设置"));
  t.controls.push_back(Button(1068, QRect(105, 45, 75, 25), "Tpl264_1068", "文件设置"));
  t.controls.push_back(Row(1084, ControlKind::kLabel, QRect(190, 45, 315, 25), "Tpl264_1084",
                           "非专业用户请使用默认设置(点击“关闭”按钮即可)", false, SS_RIGHT | SS_CENTERIMAGE));
  t.controls.push_back(Button(3, QRect(15, 307, 82, 28), "Tpl264_3", "设置参考"));
  t.controls.push_back(Button(4, QRect(112, 307, 82, 28), "Tpl264_4", "使用默认", true));
  AddOkPair(t, "Close", "关闭", "确定");
  return t;
}

// The general page: four range rows (label, sector edit, size in GiB), then the option boxes in
// three columns in option order, the smart-scan box (hidden) last.
DialogLayoutTemplate DeepScanNormalTemplate() {
  DialogLayoutTemplate t{{kDeepScanNormalTemplate, QSize(500, 230), 0, QString()}, {}};
  constexpr int kCol = 150, kX = 15 + kCol;
  const struct {
    int label, edit, gib;
    const char* key;
    const char* fallback;
    uint32_t style;
  } rows[] = {
      {1069, 1078, 1070, "Tpl268_1069", "扫描起始地址:", 0},
      {1071, 1079, 1072, "Tpl268_1071", "扫描大小:", 0},
      {1074, 1080, 1075, "Tpl268_1074", "优先扫描地址:", ES_NUMBER},
      {1076, 1081, 1077, "Tpl268_1076", "优先扫描大小:", ES_NUMBER},
  };
  int y = 8;
  for (const auto& r : rows) {
    t.controls.push_back(RightLabel(r.label, QRect(15, y, kCol - 8, 24), r.key, r.fallback));
    t.controls.push_back(Edit(r.edit, QRect(kX, y, 120, 24), r.style));
    t.controls.push_back(Row(r.gib, ControlKind::kLabel, QRect(kX + 128, y, 100, 24), "", "GB", false, SS_CENTERIMAGE));
    y += 34;
  }
  const struct {
    int id;
    const char* key;
    const char* fallback;
  } boxes[] = {
      {1082, "Tpl268_1082", "文件起始地址簇对齐"}, {1083, "Tpl268_1083", "显示所有文件"},
      {1085, "Tpl268_1085", "分析FAT/FAT32文件系统"}, {1086, "Tpl268_1086", "分析NTFS文件系统"},
      {1087, "Tpl268_1087", "分析EXFAT文件系统"}, {1088, "Tpl268_1088", "分析GPT分区表"},
      {1089, "Tpl268_1089", "读磁盘失败后重读"}, {1090, "Tpl268_1090", "精准分析微软Office文档"},
      {1092, "Tpl268_1092", "修改非法文件名"}, {1091, "Tpl268_1091", "清除重复的文件"},
      {1093, "Tpl268_1093", "边扫描边显示"}, {1094, "Tpl268_1094", "智能扫描"},
  };
  constexpr int kBoxTop = 8 + 4 * 34 - 4, kBoxWidth = 156;
  for (int i = 0; i < 12; ++i) {
    const QRect rect(15 + (i / 4) * kBoxWidth, kBoxTop + (i % 4) * 22, kBoxWidth - 4, 20);
    t.controls.push_back(Row(boxes[i].id, ControlKind::kCheckBox, rect, boxes[i].key, boxes[i].fallback, i == 11));
  }
  return t;
}

// The file-type page: the type tree inside the page frame.
DialogLayoutTemplate DeepScanFileTemplate() {
  DialogLayoutTemplate t{{kDeepScanFileTemplate, QSize(500, 230), 0, QString()}, {}};
  t.controls.push_back(Row(1083, ControlKind::kTree, QRect(10, 10, 480, 210), "", ""));
  return t;
}

// ---- end of search, rename and deep-scan settings ----
// ---- The main window and its menus ----

// The main window: resizable with all four caption buttons; its bottom row, the caption's menu
// button, the version text and the banner's link and service buttons stand where OnSkinSize puts
// them at 1130 x 780.
DialogLayoutTemplate MainWindowTemplate() {
  DialogLayoutTemplate t{{kMainWindowTemplate, QSize(1130, 780), WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX,
                          QString()},
                         {}};
  t.controls.push_back(Button(1009, QRect(5, 751, 86, 25), "Website", "Website"));
  t.controls.push_back(Button(1008, QRect(91, 751, 86, 25), "About", "About"));
  t.controls.push_back(Button(1010, QRect(964, 5, 56, 21), "Tpl102_1010", "菜单", true));
  t.controls.push_back(Label(1002, QRect(1058, 755, 72, 22), "", ""));
  t.controls.push_back({1034, ControlKind::kPictureButton, QRect(300, 27, 360, 32), QString(), QString(), true});
  t.controls.push_back({1011, ControlKind::kPictureButton, QRect(1010, 40, 100, 32), QStringLiteral("ServiceQQ"),
                        QString(), true});
  return t;
}

// The two mode menus make their buttons themselves; they fill the area under the banner.
DialogLayoutTemplate BitMenuTemplate() { return {{349, QSize(1124, 780), 0, QString()}, {}}; }
DialogLayoutTemplate MainMenuTemplate() { return {{130, QSize(1124, 780), 0, QString()}, {}}; }

// ---- Recovery and saved-scan dialogs ----

ControlTemplate RowK(ControlKind kind, int id, QRect rect, const char* key, const char* fallback, uint32_t style = 0,
                    bool hidden = false) {
  return {id, kind, rect, QString::fromLatin1(key), QString::fromUtf8(fallback), hidden, style};
}

// The recovery target: folder row, warning, Advanced / OK / Cancel at the bottom. The two groups
// of the advanced part lie below the closed dialog's bottom edge and come into view when the
// dialog grows by 195 px.
DialogLayoutTemplate SaveParamTemplate() {
  DialogLayoutTemplate t{{kSaveParamTemplate, QSize(460, 190), 0, QString()}, {}};
  t.controls.push_back(Label(1051, QRect(15, 50, 430, 24), "Tpl175_1051", "请选择文件恢复到哪个目录:"));
  t.controls.push_back(RowK(ControlKind::kEdit, 1028, QRect(15, 84, 333, 24), "", ""));
  t.controls.push_back(Button(1029, QRect(363, 82, 82, 28), "Tpl175_1029", "选择目录"));
  t.controls.push_back(Label(1052, QRect(15, 116, 430, 24), "Tpl175_1052", "请勿将文件恢复到您需要恢复数据的分区，以免造成二次破坏！"));
  t.controls.push_back(Button(3, QRect(15, 147, 82, 28), "Tpl175_3", "高级设置"));
  t.controls.push_back(Button(1, QRect(266, 147, 82, 28), "Tpl175_1", "确定"));
  t.controls.push_back(Button(2, QRect(363, 147, 82, 28), "Tpl175_2", "取消"));
  t.controls.push_back(RowK(ControlKind::kGroupBox, 1030, QRect(15, 198, 430, 86), "Tpl175_1030", "文件已存在时："));
  t.controls.push_back(RowK(ControlKind::kRadio, 1022, QRect(30, 218, 400, 20), "Tpl175_1022", "提示用户", kGroupStart));
  t.controls.push_back(RowK(ControlKind::kRadio, 1023, QRect(30, 240, 400, 20), "Tpl175_1023", "覆盖文件"));
  t.controls.push_back(RowK(ControlKind::kRadio, 1024, QRect(30, 262, 400, 20), "Tpl175_1024", "跳过文件"));
  t.controls.push_back(RowK(ControlKind::kGroupBox, 1031, QRect(15, 292, 430, 86), "Tpl175_1031", "遇到磁盘读写错误时："));
  t.controls.push_back(RowK(ControlKind::kRadio, 1025, QRect(30, 312, 400, 20), "Tpl175_1025", "清空当前文件", kGroupStart));
  t.controls.push_back(RowK(ControlKind::kRadio, 1026, QRect(30, 334, 400, 20), "Tpl175_1026", "保留已恢复的数据，并跳过当前文件"));
  t.controls.push_back(RowK(ControlKind::kRadio, 1027, QRect(30, 356, 400, 20), "Tpl175_1027", "恢复文件全部数据"));
  return t;
}

// The end of a recovery: heading, summary line, up to five description rows and five link rows
// (hidden until laid out), the folder button and Close. The dialog lays itself out when it opens.
DialogLayoutTemplate SupportSoftTemplate() {
  DialogLayoutTemplate t{{kSupportSoftTemplate, QSize(300, 145), 0, QString()}, {}};
  t.controls.push_back(Label(1067, QRect(15, 45, 270, 20), "", ""));
  t.controls.push_back(Label(1066, QRect(15, 65, 270, 20), "", ""));
  for (int i = 0; i < 5; ++i) t.controls.push_back(Label(1061 + i, QRect(15, 85 + 20 * i, 370, 18), "", "", true));
  for (int id : {1054, 1055, 1057, 1058, 1059})
    t.controls.push_back(RowK(ControlKind::kLink, id, QRect(15, 85, 370, 18), "", "", 0, true));
  // The list of the files not recovered (shown only when there are such files).
  t.controls.push_back(RowK(ControlKind::kLink, 1068, QRect(15, 85, 370, 18), "", "", 0, true));
  t.controls.push_back(Button(1056, QRect(31, 100, 135, 28), "Tpl254_1056", "打开恢复目录"));
  t.controls.push_back(Button(2, QRect(186, 100, 82, 28), "Tpl254_2", "关闭"));
  return t;
}

// The saved scans: the list, then Load / Delete / Change device / Close at the bottom right.
DialogLayoutTemplate ScanSaveTemplate() {
  DialogLayoutTemplate t{{kScanSaveTemplate, QSize(860, 430), 0, QString()}, {}};
  t.controls.push_back(RowK(ControlKind::kList, 1041, QRect(15, 50, 830, 322), "", ""));
  t.controls.push_back(Button(1, QRect(472, 387, 82, 28), "Resume", "继续扫描"));
  t.controls.push_back(Button(1123, QRect(569, 387, 82, 28), "Delete", "删除"));
  t.controls.push_back(Button(1124, QRect(666, 387, 82, 28), "Fix", "修改"));
  t.controls.push_back(Button(2, QRect(763, 387, 82, 28), "Cancel", "取消"));
  return t;
}

// The device chooser of a re-binding: the saved scan's three device texts, the prompt, the list of
// devices, Change and Close.
DialogLayoutTemplate FixSaveDataTemplate() {
  DialogLayoutTemplate t{{kFixSaveDataTemplate, QSize(640, 430), 0, QString()}, {}};
  for (int i = 0; i < 3; ++i) t.controls.push_back(Label(1134 + i, QRect(15, 50 + 24 * i, 610, 20), "", ""));
  t.controls.push_back(Label(1137, QRect(15, 128, 610, 20), "Tpl415_1137", "您要把扫描进度修改为哪个设备，请在下面选择："));
  t.controls.push_back(RowK(ControlKind::kList, 1041, QRect(15, 154, 610, 218), "", ""));
  t.controls.push_back(Button(1138, QRect(446, 387, 82, 28), "Tpl415_1138", "修改"));
  t.controls.push_back(Button(1139, QRect(543, 387, 82, 28), "Tpl415_1139", "关闭"));
  return t;
}

// The scan map: a plain dialog that lays out its picture and its OK and Cancel buttons itself.
DialogLayoutTemplate ShowScanStateTemplate() {
  return {{kShowScanStateTemplate, QSize(820, 540), 0, QString()}, {}};
}


// The preview window: resizable, with minimise and maximise; the status line centred above the
// loading animation, the file's facts below it (LayoutPreviewDlg keeps them W - 40 wide).
DialogLayoutTemplate PreviewTemplate() {
  DialogLayoutTemplate t{{kPreviewTemplate, QSize(610, 460), WS_MAXIMIZEBOX | WS_MINIMIZEBOX | WS_THICKFRAME,
                          QStringLiteral("Preview")},
                         {}};
  t.controls.push_back(Label(1115, QRect(20, 160, 570, 20), "", ""));
  for (int k = 0; k < 4; ++k) t.controls.push_back(Label(1116 + k, QRect(20, 190 + 24 * k, 570, 20), "", ""));
  return t;
}

// The preview pane at 600 x 400 (LayoutPreviewPane places everything again at any size). The
// picture view, the text view and the position slider are made by the pane itself.
DialogLayoutTemplate PreviewPaneTemplate() {
  DialogLayoutTemplate t{{kPreviewPaneTemplate, QSize(600, 400), 0, QString()}, {}};
  t.controls.push_back(Button(1012, QRect(15, 0, 100, 28), "BrowseHex", "Hex"));
  t.controls.push_back(Button(1013, QRect(120, 0, 100, 28), "BrowseImg", "Picture"));
  t.controls.push_back(Button(1116, QRect(498, 367, 82, 28), "Close", "Close"));
  t.controls.push_back(Button(1117, QRect(396, 367, 82, 28), "Recover", "Recover"));
  t.controls.push_back(Button(1118, QRect(294, 367, 82, 28), "Open", "Open"));
  t.controls.push_back(Label(1119, QRect(5, 374, 269, 26), "PreviewForRefer", ""));
  t.controls.push_back(Button(1132, QRect(3, 323, 24, 24), "", "", true));
  t.controls.push_back(Label(1133, QRect(3, 170, 594, 153), "", "", true));
  return t;
}


// ---- The device page, the results page and its views --------------------------------------------

// The device page, sized by the main dialog; its controls stand where OnSkinSize puts them at
// 1124 x 697. The tip lines and the product link reach under the buttons on the right.
DialogLayoutTemplate DevicePageTemplate() {
  DialogLayoutTemplate t{{kDevicePageTemplate, QSize(1124, 697), 0, QString()}, {}};
  t.controls.push_back(Label(1112, QRect(0, 5, 1124, 592), "", ""));
  for (int i = 0; i < 3; ++i) {
    ControlTemplate tip = Label(1109 + i, QRect(10, 607 + 20 * i, 1114, 16), "", "");
    tip.underOthers = true;
    t.controls.push_back(tip);
  }
  ControlTemplate link = Label(1004, QRect(30, 667, 1094, 16), "ClickDownSoft", "");
  link.underOthers = true;
  t.controls.push_back(link);
  t.controls.push_back(Button(1103, QRect(589, 636, 130, 20), "EnableScanParamSet", ""));
  t.controls.push_back({1002, ControlKind::kPictureButton, QRect(734, 629, 110, 36), QStringLiteral("Refresh"), QString(), false});
  t.controls.push_back({1000, ControlKind::kPictureButton, QRect(854, 629, 110, 36), QStringLiteral("Back"), QString(), false});
  t.controls.push_back({1001, ControlKind::kPictureButton, QRect(974, 629, 110, 36), QStringLiteral("Scan"), QString(), false});
  t.controls.push_back({1003, ControlKind::kPictureButton, QRect(689, 614, 50, 65), QStringLiteral("LoadImg"), QString(), true});
  return t;
}

// One found-files view: the tree, the detail list and the thumbnail list in the list's place.
DialogLayoutTemplate ViewPaneTemplate() {
  DialogLayoutTemplate t{{kViewPaneTemplate, QSize(600, 400), 0, QString()}, {}};
  t.controls.push_back(Label(1002, QRect(5, 5, 330, 390), "", ""));
  t.controls.push_back(Label(1003, QRect(340, 5, 255, 390), "", ""));
  t.controls.push_back(Label(1004, QRect(340, 5, 255, 390), "", "", true));
  return t;
}

// The results page when a scan has finished, at 1124 x 698 with every view button in its place.
// The selection text runs under the Back button, as the page lays it out.
DialogLayoutTemplate ResultsPageTemplate() {
  DialogLayoutTemplate t{{kResultsPageTemplate, QSize(1124, 698), 0, QString()}, {}};
  t.controls.push_back(Button(1106, QRect(15, 5, 120, 30), "SortFilePath", ""));
  t.controls.push_back(Button(1107, QRect(140, 5, 120, 30), "SortFileType", ""));
  t.controls.push_back(Button(1110, QRect(265, 5, 120, 30), "SortCreateTime", ""));
  t.controls.push_back(Button(1108, QRect(390, 5, 120, 30), "SortFixTime", ""));
  t.controls.push_back(Button(1109, QRect(515, 5, 120, 30), "FileSearch", ""));
  t.controls.push_back(Button(1111, QRect(640, 5, 120, 30), "AccessTime", "", true));
  t.controls.push_back(Label(1131, QRect(655, 5, 411, 30), "", ""));
  t.controls.push_back({1113, ControlKind::kPictureButton, QRect(1069, 6, 24, 24), QString(), QString(), false});
  t.controls.push_back({1114, ControlKind::kPictureButton, QRect(1095, 6, 24, 24), QString(), QString(), false});
  ControlTemplate selection = Label(1050, QRect(10, 638, 914, 18), "NoSelFile", "");
  selection.underOthers = true;
  t.controls.push_back(selection);
  t.controls.push_back({1011, ControlKind::kPictureButton, QRect(974, 630, 110, 36), QStringLiteral("Recover"), QString(), false});
  t.controls.push_back({1000, ControlKind::kPictureButton, QRect(854, 630, 110, 36), QStringLiteral("Back"), QString(), false});
  t.controls.push_back({1001, ControlKind::kPictureButton, QRect(734, 630, 110, 36), QStringLiteral("VideoHelp"), QString(), true});
  return t;
}

}  // namespace

const std::vector<DialogLayoutTemplate>& AllDialogTemplates() {
  static const std::vector<DialogLayoutTemplate> templates = [] {
    std::vector<DialogLayoutTemplate> all{AboutTemplate(), MessageTemplate(), SupporterTemplate(), ProgressTemplate(),
                                           ScanPaneTemplate()};
    for (auto make : {FileFilterTemplate, RenameTemplate, DeepScanSetTemplate, DeepScanNormalTemplate, DeepScanFileTemplate}) all.push_back(make());
    // Recovery and saved-scan dialogs.
    for (auto make : {SaveParamTemplate, SupportSoftTemplate, ScanSaveTemplate, FixSaveDataTemplate,
                      ShowScanStateTemplate})
      all.push_back(make());
    for (auto make : {MainWindowTemplate, BitMenuTemplate, MainMenuTemplate}) all.push_back(make());

    all.push_back(PreviewTemplate());
    all.push_back(PreviewPaneTemplate());
    for (auto make : {DevicePageTemplate, ViewPaneTemplate, ResultsPageTemplate}) all.push_back(make());
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.dialog.id < b.dialog.id; });
    return all;
  }();
  return templates;
}

const DialogLayoutTemplate* FindDialogTemplate(int id) {
  for (const DialogLayoutTemplate& t : AllDialogTemplates())
    if (t.dialog.id == id) return &t;
  return nullptr;
}

void CreateTemplateControls(QWidget* window, const DialogLayoutTemplate& layout) {
  QButtonGroup* radioGroup = nullptr;  // child of the window
  for (const ControlTemplate& c : layout.controls) {
    const QString text = LangTextOr(c.textKey, c.fallback);
    QWidget* control = nullptr;
    switch (c.kind) {
      case ControlKind::kButton: control = new CSkinButton(text, window, c.id); break;
      case ControlKind::kLabel: {
        auto* label = new CTransparentStatic(text, window, c.id, c.style);
        // Template labels beside edits are centred on their row whatever their alignment.
        if (c.style & SS_CENTERIMAGE) label->SetVerticalCentre(true);
        control = label;
        break;
      }
      case ControlKind::kProgress: {
        auto* bar = new QProgressBar(window);
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setTextVisible(false);
        SetControlId(bar, c.id);
        control = bar;
        break;
      }
      case ControlKind::kPictureButton: {
        auto* button = new CBmpButton(window, c.id);
        button->setToolTip(text);
        control = button;
        break;
      }
      case ControlKind::kEdit: {
        auto* edit = new CSkinEdit(window, c.id);
        if (c.style & ES_NUMBER)
          edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
        edit->setText(text);
        control = edit;
        break;
      }
      case ControlKind::kCheckBox: control = new CSkinCRButton(CSkinCRButton::kCheckBox, text, window, c.id); break;
      case ControlKind::kRadio: {
        auto* radio = new CSkinCRButton(CSkinCRButton::kRadio, text, window, c.id);
        if ((c.style & kGroupStart) != 0 || radioGroup == nullptr) radioGroup = new QButtonGroup(window);
        radio->SetRadioGroup(radioGroup);
        control = radio;
        break;
      }
      case ControlKind::kDatePicker: {
        auto* picker = new QDateEdit(window);
        picker->setDisplayFormat(LongDateWithoutWeekday());
        picker->setCalendarPopup(true);
        SetControlId(picker, c.id);
        control = picker;
        break;
      }
      case ControlKind::kTree: {
        auto* tree = new CFileFormatTreeCtrl(window);
        SetControlId(tree, c.id);
        control = tree;
        break;
      }
      case ControlKind::kGroupBox: control = new CSxGroupBox(text, window, c.id); break;
      case ControlKind::kList: {
        auto* list = new CSkinListCtrl(window);
        SetControlId(list, c.id);
        control = list;
        break;
      }
      case ControlKind::kLink: control = new CHyperlinkButton(text, window, c.id); break;
    }
    control->setGeometry(c.rect);
    if (c.hidden) control->hide();
  }
}

void NameDialogWindow(QWidget* window, int id) {
  if (window != nullptr) window->setObjectName(QStringLiteral("d%1").arg(id));
}

QWidget* FindControl(QWidget* window, int id) {
  if (window == nullptr) return nullptr;
  return window->findChild<QWidget*>(QStringLiteral("c%1").arg(id));
}

QString LangTextOr(const QString& key, const QString& fallback) {
  if (key.isEmpty()) return fallback;
  const std::u16string text = GetLangText(key.toStdU16String());
  return text.empty() ? fallback : QString::fromStdU16String(text);
}
