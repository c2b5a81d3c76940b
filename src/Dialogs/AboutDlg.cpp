/*
 * Builds the about box from its dialog template and fills each "label: value" line from language
 * texts and configuration. It then hides lines or moves them up according to what the
 * configuration provides. A missing web address closes the gap it would leave. The brand decides
 * whether the developer and service-number lines show, and whether the box is cut to a shorter
 * height with the OK button raised. A "-" support mail hides its line, unless one brand replaces
 * that line with a fixed one.
 */
#include "Dialogs/AboutDlg.h"

#include <sys/utsname.h>

#include <QAbstractButton>

#include "Base/ConfigStore.h"
#include "Base/EventReport.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/Settings.h"
#include "Dialogs/Templates.h"
#include "Skin/SkinStatic.h"

namespace {

constexpr unsigned kBuildYear = 2021, kBuildMonth = 12, kBuildDay = 31;
// Without the own brand's developer and service lines the box ends here.
constexpr int kShortAboutHeight = 240;
// The lines of the box stand this far apart.
constexpr int kAboutLineStep = 24;

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }

// Produces "label: value".
QString Line(const QString& label, const QString& value) { return label + QStringLiteral(": ") + value; }
QString LangLine(const char16_t* key, const QString& value) { return Line(Q(GetLangText(key)), value); }

void SetLine(QWidget* dialog, int id, const QString& text) {
  // Nothing happens when the id has no control or the control is not a CTransparentStatic.
  if (auto* label = qobject_cast<CTransparentStatic*>(FindControl(dialog, id))) label->SetText(text);
}

}  // namespace

// English gives zero-padded day/month/year; every other language gives year.month.day.
QString AboutBuildDate(bool english) {
  return english ? QString::asprintf("%02u/%02u/%04u", kBuildDay, kBuildMonth, kBuildYear)
                 : QString::asprintf("%04u.%02u.%02u", kBuildYear, kBuildMonth, kBuildDay);
}

QString AboutVersionText() {
  utsname names{};
  // When uname fails, the machine part is empty and the text ends in "Linux ".
  const QString machine = uname(&names) == 0 ? QString::fromLocal8Bit(names.machine) : QString();
  return QString::fromLatin1(kProgramVersion) + QStringLiteral("  Linux ") + machine;
}

CAboutDlg::CAboutDlg(QWidget* parent) : CSkinDialogEx(FindDialogTemplate(kAboutTemplate)->dialog, parent) {
  // The template lookup is dereferenced without a check, both here and in the base initialiser.
  const DialogLayoutTemplate& layout = *FindDialogTemplate(kAboutTemplate);
  NameDialogWindow(this, kAboutTemplate);
  CreateTemplateControls(this, layout);

  SetLine(this, 1037, LangLine(u"SoftName", Q(GetSoftCfg(u"LocalName"))));
  SetLine(this, 1038, LangLine(u"Copyright", Q(GetSoftCfg(u"Company"))));
  SetLine(this, 1008, LangLine(u"Website", Q(GetSoftCfg(u"Web"))));
  if (GetSoftCfg(u"Web").empty()) {
    // No web site: its line is left out and the lines below it close up.
    QWidget* website = FindControl(this, 1008);
    website->hide();
    for (int id : {1002, 1003, 1005, 1004, 1006})
      if (QWidget* line = FindControl(this, id); line && line->y() > website->y()) line->move(line->x(), line->y() - kAboutLineStep);
  }
  SetLine(this, 1002, LangLine(u"SoftVer", AboutVersionText()));
  LoadAppIcon();
  SetTitle(Q(GetLangText(u"About")));
  // The English date form is used only when the base Language setting is exactly "EN".
  SetLine(this, 1003, LangLine(u"CreateBigTime", AboutBuildDate(GetBaseCfg(u"Language") == u"EN")));

  const bool ownBrand = IsOwnBrand();
  if (ownBrand) {
    SetLine(this, 1004, LangLine(u"SoftCreater", Q(GetSoftCfg(u"SoftCreater"))));
    // The built-in wording is the fallback when the language table lacks the key.
    SetLine(this, 1006, LangTextOr(QStringLiteral("ServeCodeLabel"), QStringLiteral("服务号:")) + QStringLiteral("     ") +
                            Q(GetServeCode()));
    // The service line is shown explicitly here; the other branch hides only the developer line.
    FindControl(this, 1006)->show();
  } else {
    FindControl(this, 1004)->hide();
  }

  const std::u16string mail = GetSoftCfg(u"ServerMail");
  if (mail == u"-")
    FindControl(this, 1005)->hide();
  else
    SetLine(this, 1005, LangLine(u"ServerMail", Q(mail)));
  // For this one brand, the mail line is replaced by a fixed line and shown even when the mail
  // setting was "-".
  if (GetBaseCfg(u"Brand") == u"Dremlock") {
    SetLine(this, 1005, LangTextOr(QStringLiteral("PublicAccount"), QStringLiteral("公众号:")) + QStringLiteral("   ") +
                            QStringLiteral("UnearthRecovery"));
    FindControl(this, 1005)->show();
  }

  // The control with id 1 is assumed to exist and to be a button.
  auto* ok = qobject_cast<QAbstractButton*>(FindControl(this, 1));
  ok->setText(Q(GetLangText(u"OK")));
  connect(ok, &QAbstractButton::clicked, this, &CAboutDlg::accept);
  ok->setFocus();

  if (!ownBrand) {
    // The box keeps its place and width; OK moves up with its bottom edge.
    const int lift = height() - kShortAboutHeight;
    resize(width(), kShortAboutHeight);
    ok->move(ok->x(), ok->y() - lift);
  }
}
