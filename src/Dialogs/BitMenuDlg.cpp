/*
 * Builds the mode-choice panel: a column of tab buttons for the recovery modes, the phone products
 * and the expert service, three action buttons, and the painted description of the selected tab.
 * Captions, descriptions and button labels come from language keys, with built-in wording as
 * fallback. SelectTab moves the selected state, shows or hides the start and help buttons and asks
 * for a skin repaint. OnDrawSkin then takes the description at the selected tab's position in
 * kBitMenuTabs, lays out its bands and draws each text in the first listed font that fits. The
 * start button turns a mode tab into ModeChosen or opens a help entry.
 */
#include "Dialogs/BitMenuDlg.h"

#include <QPainter>

#include "Base/ConfigStore.h"
#include "Base/EventReport.h"
#include "Base/SkinPictures.h"
#include "Dialogs/MainMenuDlg.h"
#include "Dialogs/MainWindowParts.h"
#include "Dialogs/SupporterDlg.h"
#include "Dialogs/Templates.h"
#include "Skin/DrawPic.h"
#include "Skin/SkinButtons.h"
#include "Skin/UiFonts.h"

namespace {

// Looks up the language key and falls back to the UTF-8 literal.
QString Key(const QString& key, const char* fallback) { return LangTextOr(key, QString::fromUtf8(fallback)); }

// The bottom-right corner is inclusive, so the title band is 620 px wide and 40 px high.
constexpr QRect kTitleRect(QPoint(340, 86), QPoint(959, 125));  // (340, 86)-(960, 126)
constexpr int kBandHeight = 35;
constexpr int kExpertTab = 1126;

// Title, label and lines of a tab in their fixed wording.
struct DescriptionText {
  int tab;
  // texts[0] is the title, texts[1] the label and texts[2] to texts[8] the seven lines; an empty
  // string means no line.
  const char* texts[9];
};
// Each entry's tab id also forms its language keys, ModeDesc<tab>_<index>, for which these texts
// are the fallbacks.
const DescriptionText kDescriptions[] = {
    {1120,
     {"深度数据恢复，适用各种数据丢失情况", "本功能支持:", "对数据存储器进行深度扫描", "深度恢复任何原因丢失的数据",
      "恢复不被系统识别的分区(如:RAW分区或非Windows分区)", "深度恢复用户误操作(格式化、删除)导致的数据丢失",
      "以缩略图和列表的形式预览多个文件", "", ""}},
    {1121,
     {"恢复误删除的文件或目录", "本功能支持:", "精准快速恢复误删除的文件或目录", "可恢复原来的目录结构、文件名",
      "对扫描到的常用数据类型进行预览", "", "", "", ""}},
    {1122,
     {"恢复误格式化前的文件及目录结构", "本功能支持:", "误格式化的分区/磁盘恢复", "分区/磁盘文件异常消失",
      "分区/磁盘文件名乱码、分区/磁盘变RAW", "双击文件夹提示错误", "分区/磁盘提示未格式化",
      "对扫描到的常用数据类型可进行预览", ""}},
    {1123,
     {"恢复USB存储设备的数据", "本功能支持:", "恢复U盘、移动硬盘、手机存储卡、相机存储卡等USB设备",
      "系统提示未格式化的USB设备", "文件目录变成乱码的USB设备", "频繁掉盘的USB设备",
      "其他各种原因导致的文件丢失、打不开等问题。", "对扫描到的常用数据类型进行预览", ""}},
    {1124,
     {"恢复回收站被清空的文件", "本功能支持:", "快速精准全盘搜索回收站已清空的文件",
      "恢复放进回收站后，被系统自动更改的文件名", "对扫描到的常用数据类型进行预览", "", "", "", ""}},
    {1125,
     {"恢复丢失分区中的文件", "本功能支持:", "误删除分区或重新分区后分区丢失", "整个磁盘变成一个分区", "分区提示未格式化",
      "误Ghost后，分区变成一个或者变成多个分区", "对扫描到的常用数据类型进行预览", "", ""}},
    {1129,
     {"恢复安卓手机中的数据", "本软件支持:", "恢复安卓手机中的照片、视频、通讯录和短信",
      "在电脑上安装后，用数据线连接手机即可扫描", "", "", "", "", ""}},
    {1130,
     {"恢复苹果手机中的数据", "本软件支持:", "从苹果手机或其备份中恢复照片、通讯录和短信",
      "在电脑上安装后，用数据线连接手机即可扫描", "", "", "", "", ""}},
    {kExpertTab,
     {"专家远程数据恢复服务", "本服务特点:", "专业数据恢复软件开发公司", "专家级数据恢复工程师", "一对一远程数据恢复服务", "",
      "", "", ""}},
};

const char* TabText(int tab) {
  switch (tab) {
    case 1120: return "深度恢复";
    case 1121: return "误删文件恢复";
    case 1122: return "误格式化恢复";
    case 1123: return "U盘/内存卡恢复";
    case 1124: return "误清空回收站";
    case 1125: return "磁盘分区丢失";
    case 1126: return "专家恢复服务";
    case 1129: return "安卓手机恢复";
    case 1130: return "苹果手机恢复";
  }
  // An unknown tab gets an empty fallback caption.
  return "";
}

// Normal and selected pictures of a tab.
std::pair<const char16_t*, const char16_t*> TabPictures(int tab) {
  switch (tab) {
    case 1120: return {u"NewMainBtn/NewAllRecoveryN.bmp", u"NewMainBtn/NewAllRecoveryD.bmp"};
    case 1121: return {u"NewMainBtn/NewDelRecoveryN.bmp", u"NewMainBtn/NewDelRecoveryD.bmp"};
    case 1122: return {u"NewMainBtn/NewFormatRecoveryN.bmp", u"NewMainBtn/NewFormatRecoveryD.bmp"};
    case 1123: return {u"NewMainBtn/NewUsbRecoveryN.bmp", u"NewMainBtn/NewUsbRecoveryD.bmp"};
    case 1124: return {u"NewMainBtn/NewRecycleRecoveryN.bmp", u"NewMainBtn/NewRecycleRecoveryD.bmp"};
    case 1125: return {u"NewMainBtn/NewDiskRecoveryN.bmp", u"NewMainBtn/NewDiskRecoveryD.bmp"};
    case 1126: return {u"NewMainBtn/NewHelpN.bmp", u"NewMainBtn/NewHelpD.bmp"};
    case 1129: return {u"NewMainBtn/NewAndroidN.bmp", u"NewMainBtn/NewAndroidD.bmp"};
    case 1130: return {u"NewMainBtn/NewAppleN.bmp", u"NewMainBtn/NewAppleD.bmp"};
  }
  // An unknown tab gets no pictures.
  return {nullptr, nullptr};
}

QString Setting(const char16_t* key) { return QString::fromStdU16String(GetSoftCfg(key)); }

}  // namespace

std::vector<ModeDescription> BuildModeDescriptions(bool supportLines, const QString& telephone, const QString& chat) {
  std::vector<ModeDescription> all;
  for (const DescriptionText& d : kDescriptions) {
    ModeDescription m;
    // For example, tab 1121 with index 0 reads key "ModeDesc1121_0".
    auto text = [&](int i) { return Key(QStringLiteral("ModeDesc%1_%2").arg(d.tab).arg(i), d.texts[i]); };
    m.title = text(0);
    m.label = text(1);
    // A line is looked up only where the fallback has text. Tab 1121 has three fallback lines, so
    // lines[0] to lines[2] are filled and lines[3] to lines[6] stay empty.
    for (int i = 0; i < 7; ++i) m.lines[i] = d.texts[i + 2][0] != '\0' ? text(i + 2) : QString();
    if (d.tab == kExpertTab && supportLines) {
      // The expert entry fills lines[0] to lines[2], so the contacts take the empty slots from
      // lines[3]. With no telephone, the chat line takes lines[3].
      int next = 3;
      if (!telephone.isEmpty()) m.lines[next++] = Key(QStringLiteral("ExpertTelLabel"), "咨询电话:") + QLatin1Char(' ') + telephone;
      if (!chat.isEmpty()) m.lines[next++] = Key(QStringLiteral("ExpertQQLabel"), "咨询QQ:") + QLatin1Char(' ') + chat;
    }
    all.push_back(m);
  }
  return all;
}

std::vector<QRect> ModeDescriptionBands(const ModeDescription& description) {
  std::vector<QRect> bands{kTitleRect};
  // The label band starts 20 px below the title: 125 + 1 + 20 = 146.
  int top = kTitleRect.bottom() + 1 + 20;
  bands.emplace_back(340, top, kTitleRect.right() + 1 - 340, kBandHeight);
  // Six line bands are laid out even when fewer lines have text; the seventh appears only when the
  // last line is set. That gives 8 or 9 bands in all, the line bands starting at y 181 and spaced
  // 35 apart.
  const int lines = description.lines[6].isEmpty() ? 6 : 7;
  for (int i = 0; i < lines; ++i) {
    top += kBandHeight;
    // The line bands are indented to x 360, which makes them 600 px wide.
    bands.emplace_back(360, top, kTitleRect.right() + 1 - 360, kBandHeight);
  }
  return bands;
}

QString BitMenuHelpSetting(int tab) {
  switch (tab) {
    case 1120: return QStringLiteral("HelpDeep");
    case 1121: return QStringLiteral("HelpDelete");
    case 1122: return QStringLiteral("HelpFormat");
    case 1123: return QStringLiteral("HelpUsbDev");
    case 1124: return QStringLiteral("HelpRecycle");
    case 1125: return QStringLiteral("HelpPartLost");
    case 1129: return QStringLiteral("HelpAndroid");
    case 1130: return QStringLiteral("HelpIphone");
  }
  return {};
}

// Only the six recovery modes use the general help page.
QString BitMenuHelpPage(int tab) { return tab >= 1120 && tab <= 1125 ? GeneralHelpPage() : QString(); }

CBitMenuDlg::CBitMenuDlg(QWidget* parent) : CSkinChildDialog(FindDialogTemplate(kBitMenuTemplate)->dialog, parent) {
  SetTextColour(0xFFFFFF);
  for (size_t i = 0; i < kBitMenuTabs.size(); ++i) {
    const int id = kBitMenuTabs[i];
    auto* tab = new CTabButton(this, id);
    tab->setText(Key(QStringLiteral("Tpl349_%1").arg(id), TabText(id)));
    const auto [normal, selected] = TabPictures(id);
    tab->SetBitmaps(GetSkinPicture(normal), GetSkinPicture(selected), GetSkinPicture(selected));
    connect(tab, &QAbstractButton::clicked, this, [this, id] { SelectTab(id); });
    tabs_[i] = tab;
  }
  // The column: the six modes and the expert service 68 px apart, the phone products after a gap.
  for (int i = 0; i < 6; ++i) Tab(1120 + i)->setGeometry(40, 80 + 68 * i, 200, 68);
  Tab(1126)->setGeometry(40, 488, 200, 68);
  Tab(1130)->setGeometry(40, 573, 200, 68);
  Tab(1129)->setGeometry(40, 641, 200, 68);
  // A phone product whose setting is empty loses its tab.
  if (GetSoftCfg(u"Android").empty()) Tab(1129)->hide();
  if (GetSoftCfg(u"Iphone").empty()) Tab(1130)->hide();

  // The three buttons share row y 440 and size 160 x 48; only x differs (370, 570, 770).
  auto makeButton = [this](int id, const char* fallback, const char16_t* normal, const char16_t* hover, int x) {
    auto* button = new CLabelledBmpButton(Key(QStringLiteral("Tpl349_%1").arg(id), fallback), this, id,
                                          QStringLiteral("BigBtn"));
    button->SetBitmaps(GetSkinPicture(normal), GetSkinPicture(hover));
    button->setGeometry(x, 440, 160, 48);
    connect(button, &QAbstractButton::clicked, this, [this, id] { OnCommand(id); });
    return button;
  };
  start_ = makeButton(1127, "开始恢复", u"Other/BeginRecoveryN.bmp", u"Other/BeginRecoveryU.bmp", 370);
  help_ = makeButton(1128, "软件教程", u"Other/HelpVideoBtnN.bmp", u"Other/HelpVideoBtnU.bmp", 570);
  expert_ = makeButton(1131, "专家服务", u"Other/ExpertN.bmp", u"Other/ExpertU.bmp", 770);
  // When a video help is configured, the help button is relabelled, keeping its current text if
  // the key is missing.
  if (!GetSoftCfg(u"VideoHelp").empty()) help_->setText(LangTextOr(QStringLiteral("VideoHelp"), help_->text()));
  // Without any support contact the expert service has nothing to offer.
  if (!HasSupportContacts()) {
    Tab(kExpertTab)->hide();
    expert_->hide();
  }
  // The first selection is set directly rather than through SelectTab, so no event report is sent
  // and the start button keeps its initial visibility.
  Tab(1120)->SetSelected(true);
  ShowHelpButtonOfTab(1120);
  const QString brand = QString::fromStdU16String(GetBaseCfg(u"Brand"));
  // Only these two brand values add the support contacts to the expert description.
  const bool supportLines = brand == QStringLiteral("Tolvek") || brand == QStringLiteral("Brisvane");
  descriptions_ = BuildModeDescriptions(supportLines, Setting(u"SupporterTelePhone"), Setting(u"SupporterQQ"));
}

void CBitMenuDlg::ShowHelpButtonOfTab(int tab) {
  // The help button is hidden on the expert tab; on other tabs it shows only when a help entry
  // exists for the tab's setting and page.
  help_->setVisible(tab != kExpertTab && HasHelpEntry(BitMenuHelpSetting(tab).toStdU16String(), BitMenuHelpPage(tab)));
}

// A linear search; an id not in kBitMenuTabs gives nullptr.
CTabButton* CBitMenuDlg::Tab(int id) const {
  for (size_t i = 0; i < kBitMenuTabs.size(); ++i)
    if (kBitMenuTabs[i] == id) return tabs_[i];
  return nullptr;
}

// The first selected tab wins; 0 when none is selected.
int CBitMenuDlg::SelectedTab() const {
  for (size_t i = 0; i < kBitMenuTabs.size(); ++i)
    if (tabs_[i]->Selected()) return kBitMenuTabs[i];
  return 0;
}

void CBitMenuDlg::SelectTab(int id) {
  SendEventReportOnce(u"Select btn");
  CTabButton* wanted = Tab(id);
  // Clicking the already selected tab changes nothing after the report.
  if (wanted == nullptr || wanted->Selected()) return;
  // With nothing selected, Tab(0) is nullptr and nothing is cleared.
  if (CTabButton* current = Tab(SelectedTab())) current->SetSelected(false);
  wanted->SetSelected(true);
  start_->setVisible(id != kExpertTab);
  ShowHelpButtonOfTab(id);
  InvalidateSkin();
}

void CBitMenuDlg::OnCommand(int id) {
  const int tab = SelectedTab();
  if (id == 1127) {
    SendEventReportOnce(u"Show dev");
    // The mode number counts from 1: tab 1120 gives 1 and tab 1125 gives 6.
    if (tab >= 1120 && tab <= 1125) emit ModeChosen(tab - 1119);
    else if (tab == 1129) OpenHelpEntryOrTell(u"Android");
    else if (tab == 1130) OpenHelpEntryOrTell(u"Iphone");
    else if (tab == kExpertTab) OpenHelpEntryOrTell(u"HelpSoft", GeneralHelpPage());
  } else if (id == 1128) {
    SendEventReportOnce(u"Help");
    const QString setting = BitMenuHelpSetting(tab);
    // Tabs without a help setting, such as the expert tab, open nothing.
    if (!setting.isEmpty()) OpenHelpEntryOrTell(setting.toStdU16String(), BitMenuHelpPage(tab));
  } else if (id == 1131) {
    SendEventReport(27, u"Need expert", false);
    CSupporterDlg expert;
    // The supporter dialog runs modally in mode 1.
    expert.SetMode(1);
    expert.exec();
  }
}

void CBitMenuDlg::OnDrawSkin(QPainter& painter) {
  // The description panel covers x 270 to 929 and y 20 to 498.
  const QRect panel(270, 20, 660, 479);
  if (const SkinPicture* background = GetSkinPicture(u"Other/DescBg.bmp")) {
    painter.save();
    // The background is clipped to the panel.
    painter.setClipRect(panel);
    DrawPic(background->data, background->length, painter, 270, 20);
    painter.restore();
  }
  const int tab = SelectedTab();
  size_t index = 0;
  while (index < kBitMenuTabs.size() && kBitMenuTabs[index] != tab) ++index;
  // Descriptions are matched by position in kBitMenuTabs. With no selection, or a position past
  // the list, only the background is drawn.
  if (index >= descriptions_.size()) return;
  const ModeDescription& d = descriptions_[index];
  const std::vector<QRect> bands = ModeDescriptionBands(d);
  painter.setPen(QColor(0xFF, 0xFF, 0xFF));
  // White texts are readable only over the panel: they end there. A text too long for its font
  // takes the next smaller one of the UI fonts.
  auto draw = [this, &painter, &panel](QRect band, const QString& text, const QStringList& fonts) {
    // The right edge is capped 12 px inside the panel: the title band, whose right is 959, ends at
    // 917.
    band.setRight(std::min(band.right(), panel.right() - 12));
    for (const QString& element : fonts) {
      painter.setFont(CreateUiFont(element));
      // The loop stops at the first font whose width fits. When none fits, the last font stays set
      // and DrawSkinText cuts the text.
      if (painter.fontMetrics().horizontalAdvance(text) <= band.width()) break;
    }
    DrawSkinText(painter, textLog_, this, band, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text, TextCut::kLabel);
  };
  draw(bands[0], d.title, {QStringLiteral("MenuBig"), QStringLiteral("BigBtn"), QStringLiteral("Desc")});
  draw(bands[1], d.label, {QStringLiteral("MenuNom"), QStringLiteral("Desc")});
  // Band i from 2 on draws lines[i - 2], including empty lines.
  for (size_t i = 2; i < bands.size(); ++i) draw(bands[i], d.lines[i - 2], {QStringLiteral("MenuNom"), QStringLiteral("Desc")});
}
