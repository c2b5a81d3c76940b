#include "Dialogs/SaveParamDlg.h"

#include <QAbstractButton>

#include "Base/AppFacts.h"
#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "DiskAccess/Devices.h"
#include "Dialogs/Templates.h"
#include "Platform/UiBridge.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinStatic.h"

namespace {

QString SaveParamQ(const std::u16string& text) { return QString::fromStdU16String(text); }
QString SaveParamLang(const char16_t* key) { return SaveParamQ(GetLangText(key)); }

QString g_lastTargetText;

constexpr uint32_t kWarningColour = kHintTextRef;
constexpr uint32_t kLinkHoverColour = 0x00FF00;
// The link rows appear only after a recovery larger than this, of more files than kLinkFilesFloor.
constexpr uint64_t kLinkBytesFloor = 0x1000000;
constexpr uint32_t kLinkFilesFloor = 30;
constexpr int kLinkRowsMax = 5;
constexpr int kDescriptionIds[kLinkRowsMax] = {1061, 1062, 1063, 1064, 1065};
constexpr int kLinkIds[kLinkRowsMax] = {1054, 1055, 1057, 1058, 1059};

// The radios of one choice, in value order.
constexpr int kExistsRadios[] = {1022, 1023, 1024};
constexpr int kCopyModeRadios[] = {1025, 1026, 1027};

QAbstractButton* ButtonOf(QWidget* dialog, int id) { return qobject_cast<QAbstractButton*>(FindControl(dialog, id)); }

void CheckRadioOf(QWidget* dialog, const int (&ids)[3], uint32_t value) {
  // A value no radio stands for checks none and stays as it is unless the user picks one.
  if (value < 3) ButtonOf(dialog, ids[value])->setChecked(true);
}

void ReadRadios(QWidget* dialog, const int (&ids)[3], uint32_t& value) {
  for (uint32_t i = 0; i < 3; ++i) {
    if (ButtonOf(dialog, ids[i])->isChecked()) {
      value = i;
      return;
    }
  }
}

void SetLabel(QWidget* dialog, int id, const QString& text) {
  if (auto* label = qobject_cast<CTransparentStatic*>(FindControl(dialog, id))) label->SetText(text);
}

}  // namespace

QString LastTargetFolderText() { return g_lastTargetText; }
void SetLastTargetFolderText(const QString& text) { g_lastTargetText = text; }

// ---- CSaveParamDlg ----

CSaveParamDlg::CSaveParamDlg(QWidget* parent) : CSkinDialogEx(FindDialogTemplate(kSaveParamTemplate)->dialog, parent) {
  NameDialogWindow(this, kSaveParamTemplate);
  CreateTemplateControls(this, *FindDialogTemplate(kSaveParamTemplate));
  edit_ = qobject_cast<CSkinEdit*>(FindControl(this, 1028));
  connect(ButtonOf(this, 1029), &QAbstractButton::clicked, this, &CSaveParamDlg::BrowseTarget);
  connect(ButtonOf(this, 3), &QAbstractButton::clicked, this, &CSaveParamDlg::ToggleAdvanced);
  connect(ButtonOf(this, 1), &QAbstractButton::clicked, this, [this] { OnOK(); });
  connect(ButtonOf(this, 2), &QAbstractButton::clicked, this, [this] { OnCancel(); });
}

void CSaveParamDlg::showEvent(QShowEvent* event) {
  if (!prepared_) {
    prepared_ = true;
    Prepare();
  }
  CSkinDialogEx::showEvent(event);
}

void CSaveParamDlg::Prepare() {
  CheckRadioOf(this, kExistsRadios, existsChoice);
  CheckRadioOf(this, kCopyModeRadios, copyMode);
  edit_->setText(g_lastTargetText);
  LoadAppIcon();
  SetTitle(SaveParamLang(u"PrepairRecoverFile"));
  if (auto* warning = qobject_cast<CTransparentStatic*>(FindControl(this, 1052))) warning->SetTextColour(kWarningColour);
  if (GetSoftCfg(u"ShowSaveSet") != u"1") FindControl(this, 3)->hide();
  ButtonOf(this, 1)->setText(SaveParamLang(u"OK"));
  ButtonOf(this, 2)->setText(SaveParamLang(u"Cancel"));
  SetLabel(this, 1051, SaveParamLang(u"SelSaveDir"));
  SetLabel(this, 1052, SaveParamLang(u"SaveOtherPart"));
  ButtonOf(this, 1029)->setText(SaveParamLang(u"SelDir"));
  ButtonOf(this, 1)->setFocus();
}

void CSaveParamDlg::BrowseTarget() {
  std::u16string path;
  if (BrowseForFolder(GetLangText(u"SelPath"), path)) edit_->setText(SaveParamQ(path));
}

void CSaveParamDlg::ToggleAdvanced() {
  if (advancedShown_) {
    resize(width(), height() - kAdvancedPartHeight);
    advancedShown_ = false;
    ButtonOf(this, 3)->setText(SaveParamLang(u"AdvSet"));
    return;
  }
  ShowMessage(GetLangText(u"NormalDontFixAdvSet"));
  resize(width(), height() + kAdvancedPartHeight);
  advancedShown_ = true;
  ButtonOf(this, 3)->setText(SaveParamLang(u"GeneralSet"));
}

void CSaveParamDlg::OnOK() {
  target = edit_->text();
  const std::u16string refusal =
      CheckTarget(target.toStdU16String(), selectedBytes_, ScannedDevice().devicePath, facts_);
  if (!refusal.empty()) {
    ShowMessage(GetLangText(refusal));
    return;
  }
  ReadRadios(this, kExistsRadios, existsChoice);
  ReadRadios(this, kCopyModeRadios, copyMode);
  g_lastTargetText = target;
  CSkinDialogEx::OnOK();
}

// ---- CSupportSoftDlg ----

RecoverEndLayout LayoutRecoverEnd(uint64_t bytes, uint32_t files, const std::vector<NoticeLink>& links) {
  RecoverEndLayout out;
  out.size = QSize(300, 145);
  if (bytes > kLinkBytesFloor && files > kLinkFilesFloor && !links.empty()) {
    int descriptions = 0, linkRows = 0;
    for (size_t i = 0; i < links.size(); ++i) {
      const QRect rect(15, 85 + 20 * static_cast<int>(i), 370, 18);
      const NoticeLink& link = links[i];
      int control = 0;
      if (link.address.empty()) {
        if (descriptions < kLinkRowsMax) control = kDescriptionIds[descriptions++];
      } else {
        out.addresses.push_back(link.address);
        if (linkRows < kLinkRowsMax) control = kLinkIds[linkRows++];
      }
      if (control != 0) out.rows.push_back({control, SaveParamQ(link.caption), rect});
    }
    out.size = QSize(400, 85 + 20 * static_cast<int>(links.size()) + 50);
  }
  const int x = (out.size.width() - 237) / 2, y = out.size.height() - 45;
  out.folderButton = QRect(x, y, 135, 28);
  out.closeButton = QRect(x + 155, y, 82, 28);
  return out;
}

CSupportSoftDlg::CSupportSoftDlg(QWidget* parent)
    : CSkinDialogEx(FindDialogTemplate(kSupportSoftTemplate)->dialog, parent), summary(SaveParamLang(u"RecoverFile")) {
  NameDialogWindow(this, kSupportSoftTemplate);
  CreateTemplateControls(this, *FindDialogTemplate(kSupportSoftTemplate));
  connect(ButtonOf(this, 1056), &QAbstractButton::clicked, this, &CSupportSoftDlg::OpenRecoveryFolder);
  connect(ButtonOf(this, 2), &QAbstractButton::clicked, this, [this] { OnCancel(); });
  for (size_t k = 0; k < kLinkRowsMax; ++k)
    connect(ButtonOf(this, kLinkIds[k]), &QAbstractButton::clicked, this, [this, k] { OpenLink(k); });
}

void CSupportSoftDlg::showEvent(QShowEvent* event) {
  if (!prepared_) {
    prepared_ = true;
    Prepare();
  }
  CSkinDialogEx::showEvent(event);
}

void CSupportSoftDlg::Prepare() {
  LoadAppIcon();
  SetTitle(SaveParamLang(u"RecoverOK"));
  for (int id : kLinkIds) {
    auto* link = qobject_cast<CHyperlinkButton*>(FindControl(this, id));
    link->SetColours(0x000000, kLinkHoverColour);
  }
  std::vector<NoticeLink> links;
  CopyNoticeLinks(links);
  layout_ = LayoutRecoverEnd(RecoveredBytesTotal.load(), RecoveredFilesTotal.load(), links);
  for (const RecoverEndRow& row : layout_.rows) {
    QWidget* control = FindControl(this, row.control);
    if (auto* label = qobject_cast<CTransparentStatic*>(control)) label->SetText(row.text);
    if (auto* link = qobject_cast<CHyperlinkButton*>(control)) link->setText(row.text);
    control->setGeometry(row.rect);
    control->show();
  }
  const int textWidth = layout_.size.width() - 30;
  FindControl(this, 1067)->resize(textWidth, FindControl(this, 1067)->height());
  FindControl(this, 1066)->resize(textWidth, FindControl(this, 1066)->height());
  FindControl(this, 1056)->setGeometry(layout_.folderButton);
  FindControl(this, 2)->setGeometry(layout_.closeButton);
  resize(layout_.size);
  // The summary is one line: a second line (the files that failed) follows after a gap.
  QString line = summary;
  line.replace(QLatin1Char('\n'), QStringLiteral("   "));
  SetLabel(this, 1066, line);
  ButtonOf(this, 1056)->setText(SaveParamLang(u"GoRecoveryFolder"));
  ButtonOf(this, 2)->setText(SaveParamLang(u"Close"));
  SetLabel(this, 1067, SaveParamLang(u"RecoverEnd"));
  ButtonOf(this, 2)->setFocus();
}

void CSupportSoftDlg::OpenLink(size_t k) {
  if (k < layout_.addresses.size() && !layout_.addresses[k].empty()) OpenWebPage(layout_.addresses[k]);
}

void CSupportSoftDlg::OpenRecoveryFolder() {
  const std::u16string folder = GetLastRecoveryFolder();
  OpenFolderOrTell(folder);
}

// ---- Hooks ----

bool AskSaveParamsWithDialog(void* parent, uint32_t count, uint64_t bytes, SaveParams& out) {
  CSaveParamDlg dialog(static_cast<QWidget*>(parent));
  dialog.SetSelection(count, bytes);
  if (dialog.exec() != QDialog::Accepted) return false;
  out.target = dialog.target.toStdU16String();
  out.existsChoice = dialog.existsChoice;
  out.copyMode = dialog.copyMode;
  return true;
}

void ShowRecoverEndDialog(void* parent, const std::u16string& text) {
  CSupportSoftDlg dialog(static_cast<QWidget*>(parent));
  dialog.summary = SaveParamQ(text);
  dialog.exec();
}

void InstallRecoveryDialogs() {
  SetSaveParamAsker(&AskSaveParamsWithDialog);
  SetRecoverSummaryShower(&ShowRecoverEndDialog);
}

void UninstallRecoveryDialogs() {
  SetSaveParamAsker(nullptr);
  SetRecoverSummaryShower(nullptr);
}
