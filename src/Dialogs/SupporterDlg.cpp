/*
 * Builds and shows the support dialog. The edition's contact values come from the soft
 * configuration, SupportLines turns them into text lines for the mode, and OnDrawSkin paints those
 * lines itself rather than through labels. The mode must be set before the first show, because
 * Prepare runs only once, from that show. Prepare builds the lines, sizes the dialog to the widest
 * line and places the buttons. The chat button opens the address made from the configuration's
 * "QQ" value.
 */
#include "Dialogs/SupporterDlg.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QPainter>

#include "Base/ConfigStore.h"
#include "Base/Paths.h"
#include "Dialogs/MainWindowParts.h"
#include "Dialogs/Templates.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinDraw.h"
#include "Skin/SkinStatic.h"
#include "Skin/UiFonts.h"

namespace {

QString SupporterQ(const std::u16string& text) { return QString::fromStdU16String(text); }
// An empty key, or a key with no language text, yields the fallback text.
QString SupporterText(const char* key, const char* fallback) {
  return LangTextOr(QString::fromLatin1(key), QString::fromUtf8(fallback));
}

constexpr int kLineHeight = 28;
constexpr const char* kChatSite = "Unearth";

}  // namespace

SupportContacts ReadSupportContacts() {
  return {SupporterQ(GetSoftCfg(u"SupporterTelePhone")), SupporterQ(GetSoftCfg(u"SupporterMobilePhone")), SupporterQ(GetSoftCfg(u"SupporterQQ"))};
}

bool HasSupportContacts() { return ReadSupportContacts().Any(); }

// Any mode other than 0 gives the expert lines. In mode 0 with only the telephone set, the result
// is three lines: the two fixed lines and the telephone line.
QStringList SupportLines(uint32_t mode, const SupportContacts& c) {
  QStringList lines;
  auto contact = [&](const QString& prefix, const QString& value) {
    if (!value.isEmpty()) lines << prefix + value;
  };
  if (mode == 0) {
    lines << SupporterText("SupportLine1", "您遇到任何问题，都可以随时咨询我们！") << SupporterText("SupportLine2", "专业技术支持在线解决您的问题！");
    contact(SupporterText("SupportTelLabel", "技术支持电话:") + QLatin1Char(' '), c.telephone);
    contact(SupporterText("SupportMobileLabel", "技术支持手机:") + QLatin1Char(' '), c.mobile);
    contact(SupporterText("SupportQQLabel", "技术支持QQ:") + QLatin1Char(' '), c.chat);
  } else {
    lines << SupporterText("ExpertLine1", "专家远程数据恢复服务") << SupporterText("ExpertLine2", "1、专业数据恢复软件开发公司")
          << SupporterText("ExpertLine3", "2、专家级数据恢复工程师") << SupporterText("ExpertLine4", "3、一对一远程数据恢复服务");
    contact(QStringLiteral("    ") + SupporterText("ExpertTelLabel", "专家电话:") + QLatin1Char(' '), c.telephone);
    contact(QStringLiteral("    ") + SupporterText("ExpertQQLabel", "专家QQ:") + QLatin1Char(' '), c.chat);
    lines << SupporterText("ExpertLine7", "来电后请说明“需要专家服务”");
  }
  return lines;
}

// A bare number such as "12345" becomes the messaging link: its uin is 12345, then the Site and
// Menu parameters follow.
QString SupportChatAddress(const QString& qq) {
  if (HasSchemePrefix(qq.toStdU16String(), u"http://") || HasSchemePrefix(qq.toStdU16String(), u"https://")) return qq;
  return QStringLiteral("tencent://message/?uin=") + qq + QStringLiteral("&Site=") + QString::fromLatin1(kChatSite) +
         QStringLiteral("&Menu=yes");
}

// Lines are 28 px apart from y 50, with a 20 px margin on each side. For example, index 2 at width
// 340 gives (20, 106, 300, 28). The width never goes below 0.
QRect SupportLineRect(int index, int dialogWidth) {
  return QRect(20, 50 + index * kLineHeight, std::max(0, dialogWidth - 40), kLineHeight);
}

// The template supplies the chat control (1131) and the close control (2). The casts assume that
// template holds them as buttons.
CSupporterDlg::CSupporterDlg(QWidget* parent) : CSkinDialogEx(FindDialogTemplate(kSupporterTemplate)->dialog, parent) {
  NameDialogWindow(this, kSupporterTemplate);
  CreateTemplateControls(this, *FindDialogTemplate(kSupporterTemplate));
  connect(qobject_cast<QAbstractButton*>(FindControl(this, 1131)), &QAbstractButton::clicked, this, &CSupporterDlg::OpenChat);
  connect(qobject_cast<QAbstractButton*>(FindControl(this, 2)), &QAbstractButton::clicked, this, &CSupporterDlg::reject);
}

void CSupporterDlg::showEvent(QShowEvent* event) {
  // Prepare runs only on the first show, so later shows keep the layout and lines that were built
  // then.
  if (!prepared_) {
    prepared_ = true;
    Prepare();
  }
  CSkinDialogEx::showEvent(event);
}

void CSupporterDlg::Prepare() {
  textColour_ = 0;
  LoadAppIcon();
  const SupportContacts contacts = ReadSupportContacts();
  lines_ = SupportLines(mode_, contacts);
  QWidget* chat = FindControl(this, 1131);
  QWidget* close = FindControl(this, 2);
  close->setFocus();
  // The dialog grows to show its longest line whole (a contact number is no use cut short).
  const QFontMetrics metrics(CreateUiFont(QStringLiteral("MenuNom")));
  int linesWidth = 0;
  // The 40 px added covers the two 20 px margins used by SupportLineRect.
  for (const QString& line : lines_) linesWidth = std::max(linesWidth, metrics.horizontalAdvance(line) + 40);
  if (mode_ == 0) {
    SetTitle(SupporterText("SupportTitle", "免费咨询"));
    // At the minimum width of 340, the buttons land at x 65 and 185, their template places.
    const int w = std::max(340, linesWidth);
    chat->setGeometry(w / 2 - 105, 209, 90, 28);
    close->setGeometry(w / 2 + 15, 209, 90, 28);
    // Only a web address can be opened: the messaging client's own links are refused here.
    const bool canChat = contacts.Any() && IsOpenableWebAddress(SupportChatAddress(SupporterQ(GetSoftCfg(u"QQ"))).toStdU16String());
    chat->setVisible(canChat);
    // The lone close button is centred instead, at x 125 when w is 340.
    if (!canChat) close->move((w - 90) / 2, 209);
    resize(w, 255);
  } else {
    SetTitle(SupporterText("ExpertTitle", "专家服务"));
    chat->hide();
    const int w = std::max(300, linesWidth);
    close->setGeometry((w - 90) / 2, 269, 90, 28);
    resize(w, 315);
  }
  CenterOnMainWindow(this, height(), width());
  // The hidden labels receive the raw contact values in the order QQ, telephone, mobile. They stay
  // hidden and are not drawn.
  const int hidden[] = {1128, 1129, 1127};
  const char16_t* keys[] = {u"SupporterQQ", u"SupporterTelePhone", u"SupporterMobilePhone"};
  for (int i = 0; i < 3; ++i)
    if (auto* label = qobject_cast<CTransparentStatic*>(FindControl(this, hidden[i]))) label->SetText(SupporterQ(GetSoftCfg(keys[i])));
  InvalidateSkin();
}

void CSupporterDlg::OpenChat() {
  // Only the support mode offers chat; in the expert mode the button is hidden as well.
  if (mode_ != 0) return;
  OpenWebPageOrTell(SupportChatAddress(SupporterQ(GetSoftCfg(u"QQ"))));
}

void CSupporterDlg::OnDrawSkin(QPainter& painter) {
  painter.save();
  painter.setFont(CreateUiFont(QStringLiteral("MenuNom")));
  painter.setPen(ColorFromRef(textColour_));
  const QFontMetrics metrics(painter.font());
  // Each line is drawn on a single row without wrapping, and TextCut::kLabel shortens a line that
  // does not fit.
  for (int i = 0; i < lines_.size(); ++i) {
    const QRect r = SupportLineRect(i, width());
    DrawSkinText(painter, textLog_, this, r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, lines_[i], TextCut::kLabel);
  }
  painter.restore();
}
