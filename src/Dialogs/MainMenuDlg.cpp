/*
 * Builds the classic menu page: a table drives the creation of five labelled picture buttons, each
 * wired so a click calls OnCommand and pointer movement calls OnButtonHover. Below them sit six
 * hint statics, of which five are shown and filled from the resting texts. Entering a button swaps
 * in that button's hint lines, and leaving it restores the resting lines, now with the fifth
 * line's second wording. OnCommand opens the help for 1002 and otherwise turns the button and the
 * configured brand into a mode for ModeChosen. OnSkinSize centres the four visible buttons and the
 * hint block in the page.
 */
#include "Dialogs/MainMenuDlg.h"

#include <QPainter>

#include "Base/ConfigStore.h"
#include "Base/SkinPictures.h"
#include "Dialogs/MainWindowParts.h"
#include "Dialogs/Templates.h"
#include "Skin/SkinStatic.h"
#include "Skin/UiFonts.h"

namespace {

// Passes the key as Latin-1 and the fallback decoded as UTF-8 to LangTextOr.
QString Key(const char* key, const char* fallback) {
  return LangTextOr(QString::fromLatin1(key), QString::fromUtf8(fallback));
}

// Only the first five hint statics (1011 to 1015) are written and laid out; the sixth is hidden in
// the constructor.
constexpr int kHintCount = 5;

}  // namespace

CLabelledBmpButton::CLabelledBmpButton(const QString& label, QWidget* parent, int id, const QString& fontElement)
    : CBmpButton(parent, id) {
  setText(label);
  SetLabelFont(fontElement);
}

// Always five entries, one per shown line, so SetHints replaces every line.
QStringList MainMenuRestingHints(bool secondWording) {
  return {Key("MenuHintRest_1", "首次使用本软件，强烈建议先阅读《软件使用教程》。"),
          Key("MenuHintRest_2", "请将鼠标移到主功能按钮上，立即显示详细帮助。"),
          Key("MenuHintRest_3", "恢复删除的文件，请点击[恢复删除的文件]按钮。"),
          Key("MenuHintRest_4", "误格式化、分区不能打开、设备故障等，请点击[恢复分区的文件]。"),
          secondWording ? Key("MenuHintRest_5b", "硬盘分区丢失、误分区，U盘、内存卡数据损坏，请点击[恢复设备的文件]。")
                        : Key("MenuHintRest_5", "硬盘分区丢失、破坏，U盘、内存卡数据损坏，请点击[恢复设备的文件]。")};
}

// Each known button gives five entries, and an empty QString blanks its line so no resting text
// stays behind. An unknown id gives an empty list, which OnButtonHover ignores, leaving the
// current lines in place.
QStringList MainMenuHoverHints(int button) {
  switch (button) {
    case 1000:
      return {Key("MenuHint1000_1", "恢复各种原因删除的文件。"), Key("MenuHint1000_2", "恢复Shift+Del删除的文件。"),
              Key("MenuHint1000_3", "恢复清空回收站删除的文件。"),
              Key("MenuHint1000_4", "恢复病毒破坏的文件、杀毒软件误删除的文件。"), QString()};
    case 1010:
      return {Key("MenuHint1010_1", "基于底层存储技术，恢复整个分区上的文件。"),
              Key("MenuHint1010_2", "适合分区无法打开、提示格式化的情况。"),
              Key("MenuHint1010_3", "适合分区出现逻辑错误、变成RAW的情况。"),
              Key("MenuHint1010_4", "适合分区内目录名、文件名变为乱码的情况。"),
              Key("MenuHint1010_5", "适合分区出现坏道、文件无法浏览、复制的情况。")};
    case 1007:
      return {Key("MenuHint1007_1", "基于底层存储技术，恢复整个存储设备上的文件。"),
              Key("MenuHint1007_2", "适合硬盘出现物理坏道、逻辑错误导致的分区丢失。"),
              Key("MenuHint1007_3", "适合误GHOST、误分区导致的分区丢失。"),
              Key("MenuHint1007_4", "适合病毒破坏、杀毒软件误杀毒导致的分区丢失。"),
              Key("MenuHint1007_5", "适合U盘、SD卡、TF卡、CF卡等设备的各类故障。")};
    case 1002:
      // Only the second line is shown for the help button; the other four are cleared.
      return {QString(), Key("MenuHint1002_2", "立即阅读《软件使用教程》。"), QString(), QString(), QString()};
  }
  return {};
}

int MainMenuButtonMode(int button, const QString& brand) {
  // The comparison is exact and case-sensitive; any other brand, empty included, takes the
  // separate modes.
  const bool allInOne = brand == QStringLiteral("Paskel") || brand == QStringLiteral("Wintrask");
  // For example, 1010 gives 1 for the two listed brands and 3 for any other, while 1006 and 1002
  // fall through to 0.
  switch (button) {
    case 1000: return allInOne ? 1 : 2;
    case 1010: return allInOne ? 1 : 3;
    case 1007: return 6;
  }
  // 0 means no mode, and OnCommand then emits nothing.
  return 0;
}

CMainMenuDlg::CMainMenuDlg(QWidget* parent)
    : CSkinChildDialog(FindDialogTemplate(kMainMenuTemplate)->dialog, parent) {
  const struct {
    int id;
    const char* key;
    const char* fallback;
    const char16_t* normal;
    const char16_t* hover;
  } buttons[] = {
      {1000, "Tpl130_1000", "恢复删除的文件", u"OldMianBtn/DelFileRecoveryNormal.bmp", u"OldMianBtn/DelFileRecoveryUp.bmp"},
      {1010, "Tpl130_1010", "恢复分区的文件", u"OldMianBtn/PartFileRecoveryNormal.bmp", u"OldMianBtn/PartFileRecoveryUp.bmp"},
      {1007, "Tpl130_1007", "恢复设备的文件", u"OldMianBtn/DiskFileRecoveryNormal.bmp", u"OldMianBtn/DiskFileRecoveryUp.bmp"},
      {1006, "Tpl130_1006", "深度恢复丢失的分区", nullptr, nullptr},
      {1002, "Tpl130_1002", "技术支持", u"OldMianBtn/SoftHelpNormal.bmp", u"OldMianBtn/SoftHelpUp.bmp"},
  };
  // 1006 has no pictures, so SetBitmaps is skipped for it; it is hidden anyway.
  for (const auto& b : buttons) {
    auto* button = new CLabelledBmpButton(Key(b.key, b.fallback), this, b.id, QStringLiteral("MenuBtn"));
    if (b.normal != nullptr) button->SetBitmaps(GetSkinPicture(b.normal), GetSkinPicture(b.hover));
    button->resize(139, 184);
    const int id = b.id;
    // The id is copied into the lambda because `b` refers into the local table, which is gone by
    // the time a click arrives.
    connect(button, &QAbstractButton::clicked, this, [this, id] { OnCommand(id); });
    connect(button, &CBmpButton::ButtonHover, this, &CMainMenuDlg::OnButtonHover);
    // 1006 is hidden here and again in OnSkinSize, which positions only the other four.
    if (id == 1006) button->hide();
    // The help opens the edition's help address or the package's help page; with neither it is not offered.
    if (id == 1002 && !HasHelpEntry(u"HelpSoft", GeneralHelpPage())) button->hide();
  }
  const QFont hintFont = CreateUiFont(QStringLiteral("MenuNom"));
  // Six statics get ids 1011 to 1016; all of them must exist before OnSkinSize runs past its
  // guard.
  for (int i = 0; i < 6; ++i) {
    hints_[i] = new CTransparentStatic(QString(), this, 1011 + i);
    hints_[i]->SetLabelFont(hintFont);
    hints_[i]->resize(550, 22);
  }
  hints_[0]->SetTextColour(kAlertTextRef);
  hints_[5]->hide();
  // The first wording is shown only until the pointer first leaves a button.
  SetHints(MainMenuRestingHints(false));
  // FindControl may find nothing, in which case focus is left as it is.
  if (QWidget* partition = FindControl(this, 1010)) partition->setFocus();
  // Lays out once now that the hints exist; earlier calls return at the null check, because hints_
  // starts all null.
  OnSkinSize(width(), height());
}

void CMainMenuDlg::SetHints(const QStringList& texts) {
  // Writes up to the shorter of five and the list size, so an empty list changes nothing.
  for (int i = 0; i < kHintCount && i < texts.size(); ++i) hints_[i]->SetText(texts[i]);
}

void CMainMenuDlg::OnCommand(int id) {
  if (id == 1002) {
    OpenHelpEntryOrTell(u"HelpSoft", GeneralHelpPage());
    return;
  }
  const int mode = MainMenuButtonMode(id, QString::fromStdU16String(GetBaseCfg(u"Brand")));
  if (mode != 0) emit ModeChosen(mode);
}

void CMainMenuDlg::OnButtonHover(int id, int phase) {
  // Any phase other than entering is treated as leaving.
  if (phase == kButtonHoverEnter) {
    const QStringList texts = MainMenuHoverHints(id);
    if (!texts.isEmpty()) SetHints(texts);
    return;
  }
  SetHints(MainMenuRestingHints(true));
}

void CMainMenuDlg::OnSkinSize(int cx, int cy) {
  if (hints_[0] == nullptr) return;
  if (QWidget* lost = FindControl(this, 1006)) lost->hide();
  // Worked example at 1130 x 780: c = 255 and m = 240, so the buttons start at x 213, 400, 587 and
  // 774 (139 wide, 48 apart) at y 210.
  const int c = (cx - 620) / 2;
  const int m = (cy - 300) / 2;
  const int xs[] = {c - 42, c + 145, c + 332, c + 519};
  const int ids[] = {1000, 1010, 1007, 1002};
  for (int i = 0; i < 4; ++i)
    if (QWidget* button = FindControl(this, ids[i])) button->setGeometry(xs[i], m - 30, 139, 184);
  // The hint lines are as wide as the page allows (up to 820 px), centred under the buttons.
  const int hintWidth = std::clamp(cx - 40, 550, 820);
  // Lines stack 28 px apart from m + 190, so at a height of 780 they sit at 430, 458 and so on.
  for (int i = 0; i < kHintCount; ++i) hints_[i]->setGeometry((cx - hintWidth) / 2, m + 190 + 28 * i, hintWidth, 22);
}
