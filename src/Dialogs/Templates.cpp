#include "Dialogs/Templates.h"

#include <QButtonGroup>
#include <QProgressBar>
#include <QWidget>

#include <algorithm>

#include "Base/LanguageTable.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinList.h"
#include "Skin/SkinStatic.h"

namespace {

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

// ---- Recovery and saved-scan dialogs ----

ControlTemplate Row(ControlKind kind, int id, QRect rect, const char* key, const char* fallback, uint32_t style = 0,
                    bool hidden = false) {
  return {id, kind, rect, QString::fromLatin1(key), QString::fromUtf8(fallback), hidden, style};
}

// The recovery target: folder row, warning, Advanced / OK / Cancel at the bottom. The two groups
// of the advanced part lie below the closed dialog's bottom edge and come into view when the
// dialog grows by 195 px.
DialogLayoutTemplate SaveParamTemplate() {
  DialogLayoutTemplate t{{kSaveParamTemplate, QSize(460, 190), 0, QString()}, {}};
  t.controls.push_back(Label(1051, QRect(15, 50, 430, 24), "Tpl175_1051", "请选择文件恢复到哪个目录:"));
  t.controls.push_back(Row(ControlKind::kEdit, 1028, QRect(15, 84, 333, 24), "", ""));
  t.controls.push_back(Button(1029, QRect(363, 82, 82, 28), "Tpl175_1029", "选择目录"));
  t.controls.push_back(Label(1052, QRect(15, 116, 430, 24), "Tpl175_1052", "请勿将文件恢复到您需要恢复数据的分区，以免造成二次破坏！"));
  t.controls.push_back(Button(3, QRect(15, 147, 82, 28), "Tpl175_3", "高级设置"));
  t.controls.push_back(Button(1, QRect(266, 147, 82, 28), "Tpl175_1", "确定"));
  t.controls.push_back(Button(2, QRect(363, 147, 82, 28), "Tpl175_2", "取消"));
  t.controls.push_back(Row(ControlKind::kGroupBox, 1030, QRect(15, 198, 430, 86), "Tpl175_1030", "文件已存在时："));
  t.controls.push_back(Row(ControlKind::kRadio, 1022, QRect(30, 218, 400, 20), "Tpl175_1022", "提示用户", kGroupStart));
  t.controls.push_back(Row(ControlKind::kRadio, 1023, QRect(30, 240, 400, 20), "Tpl175_1023", "覆盖文件"));
  t.controls.push_back(Row(ControlKind::kRadio, 1024, QRect(30, 262, 400, 20), "Tpl175_1024", "跳过文件"));
  t.controls.push_back(Row(ControlKind::kGroupBox, 1031, QRect(15, 292, 430, 86), "Tpl175_1031", "遇到磁盘读写错误时："));
  t.controls.push_back(Row(ControlKind::kRadio, 1025, QRect(30, 312, 400, 20), "Tpl175_1025", "清空当前文件", kGroupStart));
  t.controls.push_back(Row(ControlKind::kRadio, 1026, QRect(30, 334, 400, 20), "Tpl175_1026", "保留已恢复的数据，并跳过当前文件"));
  t.controls.push_back(Row(ControlKind::kRadio, 1027, QRect(30, 356, 400, 20), "Tpl175_1027", "恢复文件全部数据"));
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
    t.controls.push_back(Row(ControlKind::kLink, id, QRect(15, 85, 370, 18), "", "", 0, true));
  t.controls.push_back(Button(1056, QRect(31, 100, 135, 28), "Tpl254_1056", "打开恢复目录"));
  t.controls.push_back(Button(2, QRect(186, 100, 82, 28), "Tpl254_2", "关闭"));
  return t;
}

// The saved scans: the list, then Load / Delete / Change device / Close at the bottom right.
DialogLayoutTemplate ScanSaveTemplate() {
  DialogLayoutTemplate t{{kScanSaveTemplate, QSize(860, 430), 0, QString()}, {}};
  t.controls.push_back(Row(ControlKind::kList, 1041, QRect(15, 50, 830, 322), "", ""));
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
  t.controls.push_back(Row(ControlKind::kList, 1041, QRect(15, 154, 610, 218), "", ""));
  t.controls.push_back(Button(1138, QRect(446, 387, 82, 28), "Tpl415_1138", "修改"));
  t.controls.push_back(Button(1139, QRect(543, 387, 82, 28), "Tpl415_1139", "关闭"));
  return t;
}

// The scan map: a plain dialog that lays out its picture and its OK and Cancel buttons itself.
DialogLayoutTemplate ShowScanStateTemplate() {
  return {{kShowScanStateTemplate, QSize(820, 540), 0, QString()}, {}};
}

}  // namespace

const std::vector<DialogLayoutTemplate>& AllDialogTemplates() {
  static const std::vector<DialogLayoutTemplate> templates = [] {
    std::vector<DialogLayoutTemplate> all{AboutTemplate(), MessageTemplate(), SupporterTemplate(), ProgressTemplate(),
                                           ScanPaneTemplate()};
    // Recovery and saved-scan dialogs.
    for (auto make : {SaveParamTemplate, SupportSoftTemplate, ScanSaveTemplate, FixSaveDataTemplate,
                      ShowScanStateTemplate})
      all.push_back(make());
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
      case ControlKind::kLabel: control = new CTransparentStatic(text, window, c.id); break;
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
        edit->setText(text);
        control = edit;
        break;
      }
      case ControlKind::kRadio: {
        auto* radio = new CSkinCRButton(CSkinCRButton::kRadio, text, window, c.id);
        if ((c.style & kGroupStart) != 0 || radioGroup == nullptr) radioGroup = new QButtonGroup(window);
        radio->SetRadioGroup(radioGroup);
        control = radio;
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
