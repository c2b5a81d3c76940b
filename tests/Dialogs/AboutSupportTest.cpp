// The about box and the support dialog with the package's edition and edition values set by the
// tests; the dialog templates.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include <sys/utsname.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/Paths.h"
#include "DialogsTestSupport.h"
#include "Dialogs/AboutDlg.h"
#include "Dialogs/SaveParamDlg.h"
#include "Dialogs/SupporterDlg.h"
#include "Dialogs/Templates.h"
#include "Skin/SkinStatic.h"

namespace {

// Tests of the about box and the support dialog, built under the test skin app, that find controls
// by id and check which lines are shown, what they say, and where the dialog and its buttons sit.
// Package values are set through EditionValues objects, and the brand through SetBaseCfgValue,
// before a dialog is built, so each dialog reads them while it is constructed. RecordLaunch stands
// in as the program launcher, so a chat click stores its argv instead of starting a program. The
// last test walks every dialog template and checks bounds, overlaps and lookup by id.
QString LineOf(QWidget* dialog, int id) { return static_cast<CTransparentStatic*>(FindControl(dialog, id))->Text(); }
// isVisibleTo asks whether the control would be visible once the dialog is, so this works on an
// about box that is never shown.
bool Shown(QWidget* dialog, int id) { return FindControl(dialog, id)->isVisibleTo(dialog); }

TEST(AboutDialog, PackageEditionLines) {
  SkinTestApp();
  ASSERT_EQ(GetBaseCfg(u"Language"), u"EN");
  CAboutDlg about;
  EXPECT_EQ(about.objectName(), QStringLiteral("d100"));
  EXPECT_EQ(LineOf(&about, 1037), QStringLiteral("Product: Unearth"));
  EXPECT_EQ(LineOf(&about, 1003), QStringLiteral("Created: 31/12/2021"));
  // The expected version line ends with the machine field of uname, so the text is built at run
  // time rather than fixed.
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(LineOf(&about, 1002), QStringLiteral("Version: 7.3.6  Linux ") + QString::fromLatin1(names.machine));
  // ServerMail "-": no mail line. Not an own brand: no developer or service line, 240 px high
  // with OK inside it.
  EXPECT_FALSE(Shown(&about, 1005));
  EXPECT_FALSE(Shown(&about, 1004));
  EXPECT_FALSE(Shown(&about, 1006));
  EXPECT_EQ(about.size(), QSize(380, 240));
  const QRect ok = FindControl(&about, 1)->geometry();
  EXPECT_TRUE(about.rect().contains(ok)) << ok.y();
  // This compares against the geometry of the hidden mail line: OK stays below where that line
  // would be, while still fitting the 240 px box.
  EXPECT_GT(ok.top(), FindControl(&about, 1005)->geometry().bottom());
  EXPECT_EQ(static_cast<QAbstractButton*>(FindControl(&about, 1))->text(), QStringLiteral("OK"));
  EXPECT_EQ(AboutBuildDate(false), QStringLiteral("2021.12.31"));
}

// Our package names no web site: its line is left out and the lines below close up; with an
// address the line shows it.
TEST(AboutDialog, WebSiteLineOnlyWithAnAddress) {
  SkinTestApp();
  ASSERT_TRUE(GetSoftCfg(u"Web").empty());
  {
    CAboutDlg about;
    EXPECT_FALSE(Shown(&about, 1008));
    // The hidden web line's slot is reused, so the version line has the same y; with an address
    // set, the version line sits below the web line instead.
    EXPECT_EQ(FindControl(&about, 1002)->y(), FindControl(&about, 1008)->y()) << "the version line takes its place";
    EXPECT_LT(FindControl(&about, 1002)->y(), FindControl(&about, 1003)->y());
  }
  EditionValues values;
  values.Set(u"Web", u"https://unearth.example");
  CAboutDlg about;
  EXPECT_TRUE(Shown(&about, 1008));
  EXPECT_EQ(LineOf(&about, 1008), QStringLiteral("Web site: https://unearth.example"));
  EXPECT_GT(FindControl(&about, 1002)->y(), FindControl(&about, 1008)->y());
}

TEST(AboutDialog, MailLineAndOwnBrandLines) {
  SkinTestApp();
  EditionValues values;
  values.Set(u"ServerMail", u"help@unearth.example");
  // The brand is put back at the end of the test; EXPECT failures do not stop the test, so the
  // reset still runs.
  SetBaseCfgValue(u"Brand", u"Tolvek");
  {
    CAboutDlg about;
    EXPECT_TRUE(Shown(&about, 1005));
    EXPECT_EQ(LineOf(&about, 1005), QStringLiteral("Support mail: help@unearth.example"));
    EXPECT_TRUE(Shown(&about, 1004));
    EXPECT_EQ(LineOf(&about, 1004), QStringLiteral("Developer: The Unearth developers"));
    EXPECT_TRUE(Shown(&about, 1006));
    EXPECT_TRUE(LineOf(&about, 1006).startsWith(QStringLiteral("Service number:")));
    // The three extra lines make the box 56 px taller than the 240 of the plain one, and OK still
    // lies inside.
    EXPECT_EQ(about.height(), 296);
    EXPECT_TRUE(about.rect().contains(FindControl(&about, 1)->geometry()));
  }
  SetBaseCfgValue(u"Brand", u"Unearth");
}

TEST(SupportLines, ContactLinesOnlyForSetValues) {
  SkinTestApp();
  const SupportContacts all{QStringLiteral("0123 456"), QStringLiteral("0170 999"), QStringLiteral("55501")};
  struct Case {
    uint32_t mode;
    SupportContacts contacts;
    int lines;
  };
  // In mode 0 each set contact adds one line to a base of two (none gives 2, one gives 3, all
  // three give 5); mode 1 gives 5 with none and 7 with all.
  const Case cases[] = {
      {0, all, 5}, {1, all, 7}, {0, {}, 2}, {1, {}, 5}, {0, {QString(), QStringLiteral("0170 999"), QString()}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(SupportLines(c.mode, c.contacts).size(), c.lines) << c.mode;
  const QStringList support = SupportLines(0, all);
  EXPECT_EQ(support[2], QStringLiteral("Telephone: 0123 456"));
  EXPECT_EQ(support[4], QStringLiteral("Chat: 55501"));
  const QStringList expert = SupportLines(1, all);
  // Expert mode indents the contact lines by four spaces and starts them two rows lower (index 4,
  // not 2).
  EXPECT_EQ(expert[4], QStringLiteral("    Telephone: 0123 456"));
  EXPECT_EQ(expert[5], QStringLiteral("    Chat: 55501"));
  // Lines end 20 px before the right edge, whatever the dialog's width.
  EXPECT_EQ(SupportLineRect(0, 340), QRect(20, 50, 300, 28));
  EXPECT_EQ(SupportLineRect(6, 300), QRect(20, 50 + 6 * 28, 260, 28));

  // A web address passes unchanged, while a bare number is wrapped in a messaging-scheme address
  // as its uin.
  EXPECT_EQ(SupportChatAddress(QStringLiteral("https://chat.example/u")), QStringLiteral("https://chat.example/u"));
  EXPECT_TRUE(SupportChatAddress(QStringLiteral("55501")).startsWith(QStringLiteral("tencent://message/?uin=55501&Site=")));
}

// launched keeps each argv the launcher receives, in order, with the mutex held around the push;
// returning true reports the launch as started.
std::mutex launchedMutex;
std::vector<std::vector<std::string>> launched;
bool RecordLaunch(const std::vector<std::string>& argv) {
  std::lock_guard lock(launchedMutex);
  launched.push_back(argv);
  return true;
}

TEST(SupportDialog, ModesSizesAndChat) {
  SkinTestApp();
  {
    // Nothing configured: the support dialog offers no chat.
    CSupporterDlg none;
    none.show();
    EXPECT_FALSE(none.isHidden());
    EXPECT_FALSE(Shown(&none, 1131));
    EXPECT_EQ(none.Lines().size(), 2);
    EXPECT_FALSE(HasSupportContacts());
  }
  EditionValues values;
  values.Set(u"SupporterTelePhone", u"0123 456").Set(u"SupporterMobilePhone", u"0170 999").Set(u"SupporterQQ", u"55501");
  // Here the chat value is a web address, which shows the chat button; at 868 a bare number hides
  // it.
  values.Set(u"QQ", u"https://chat.unearth.example/support");
  EXPECT_TRUE(HasSupportContacts());

  CSupporterDlg support;
  support.SetMode(0);
  support.show();
  EXPECT_EQ(support.objectName(), QStringLiteral("d407"));
  EXPECT_EQ(support.size(), QSize(340, 255));
  EXPECT_EQ(support.Lines().size(), 5);
  EXPECT_TRUE(Shown(&support, 1131));
  // The two 90 px buttons with 30 px between them span x 65 to 275, centred in the 340 px width;
  // the expert dialog's single button at 105 to 195 is centred in 300.
  EXPECT_EQ(FindControl(&support, 1131)->geometry(), QRect(65, 209, 90, 28));
  EXPECT_EQ(FindControl(&support, 2)->geometry(), QRect(185, 209, 90, 28));
  EXPECT_EQ(support.Title(), QStringLiteral("Free support"));
  // The recorder is installed only around the click and cleared afterwards, so later launches are
  // not stored in launched.
  SetProgramLauncher(RecordLaunch);
  QTest::mouseClick(FindControl(&support, 1131), Qt::LeftButton);
  SetProgramLauncher(nullptr);
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].back(), "https://chat.unearth.example/support");
  EXPECT_TRUE(support.isVisible());  // the chat leaves the dialog open
  QTest::mouseClick(FindControl(&support, 2), Qt::LeftButton);
  EXPECT_FALSE(support.isVisible());
  EXPECT_EQ(support.result(), QDialog::Rejected);

  CSupporterDlg expert;
  expert.SetMode(1);
  expert.show();
  EXPECT_EQ(expert.size(), QSize(300, 315));
  EXPECT_EQ(expert.Lines().size(), 7);
  EXPECT_FALSE(Shown(&expert, 1131));
  EXPECT_EQ(FindControl(&expert, 2)->geometry(), QRect(105, 269, 90, 28));
  EXPECT_EQ(expert.Title(), QStringLiteral("Expert service"));

  // A chat number without a web address cannot be opened here: no chat button.
  values.Set(u"QQ", u"55501");
  CSupporterDlg numberOnly;
  numberOnly.show();
  EXPECT_FALSE(Shown(&numberOnly, 1131));
}

TEST(DialogTemplates, VisibleControlsInsideTheirWindowWithoutOverlaps) {
  SkinTestApp();
  for (const DialogLayoutTemplate& t : AllDialogTemplates()) {
    // The advanced part of the recovery target dialog lies below its closed bottom edge.
    const int grown = t.dialog.id == kSaveParamTemplate ? kAdvancedPartHeight : 0;
    const QRect window(QPoint(0, 0), t.dialog.size + QSize(0, grown));
    std::vector<const ControlTemplate*> shown;
    for (const ControlTemplate& c : t.controls) {
      EXPECT_FALSE(c.rect.isEmpty()) << t.dialog.id << "/" << c.id;
      if (c.hidden) continue;
      EXPECT_TRUE(window.contains(c.rect)) << t.dialog.id << "/" << c.id;
      for (const ControlTemplate* other : shown) {
        // A group box holds its controls; some controls lie over others by design.
        const bool inGroup = other->kind == ControlKind::kGroupBox && other->rect.contains(c.rect);
        if (!inGroup && !c.underOthers && !other->underOthers) {
          EXPECT_FALSE(other->rect.intersects(c.rect)) << t.dialog.id << "/" << c.id;
        }
      }
      shown.push_back(&c);
    }
    // The lookup must return the very entry from AllDialogTemplates, not an equal copy, and an
    // unknown id gives nullptr.
    EXPECT_EQ(FindDialogTemplate(t.dialog.id), &t);
  }
  EXPECT_EQ(FindDialogTemplate(12345), nullptr);
}

}  // namespace
