// The main window's parts that need no window: where it stands on the screen, the rows of its
// caption and context menus, the help pages, the mode reports and the advert text.
#pragma once

#include <QRect>
#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The main window's size and place on a screen area: 1130 x 780 (as wide as the area when that is
// narrower), its height kept 40 px short of the area's, centred; at the top of the area when the
// height met that limit. Without `full` the size is 0 x 0 (the window waits hidden for the splash).
QRect MainWindowRect(const QRect& available, bool full);
constexpr int kMainWindowWidth = 1130;
constexpr int kMainWindowHeight = 780;

// One entry of a popup menu: its text (numbered "1. ", "2. " ...), its command and the bitmap
// resource shown beside it (0 none).
struct MenuRow {
  QString text;
  int command = 0;
  int bitmap = 0;
};
// Caption menu: About (1136, 393), Website (1135, 394), the video course (1155), the picture course
// (1161). Website is left out without a web address, a help page that is neither on the web nor
// in the program folder too.
std::vector<MenuRow> CaptionMenuRows();
// Context menu of the own brands: About, Website, then the help pages 1155, 1156, 1157, 1159, 1160,
// 1158, left out as in the caption menu.
std::vector<MenuRow> ContextMenuRows();

// Commands of the main window.
constexpr int kCmdWebsiteButton = 1009;
constexpr int kCmdAboutButton = 1008;
constexpr int kCmdMenuButton = 1010;
constexpr int kCmdServiceButton = 1011;
constexpr int kCmdLinkButton = 1034;
constexpr int kCmdMenuWebsite = 1135;
constexpr int kCmdMenuAbout = 1136;
constexpr int kCmdHelpFirst = 1155;
constexpr int kCmdHelpLast = 1161;

// The help page of a help command ("help/helpvideo.html" ...), empty for any other command.
QString HelpPagePath(int command);
// Where a help page opens: with a web address, the address, one '/', and the path; without one,
// the English page in the program folder (absolute path of a file, empty when it is missing or not
// a regular file).
struct HelpTarget {
  QString address;  // a web address
  QString file;     // a local page
};
HelpTarget ResolveHelpPage(const QString& web, const QString& path, const QString& appFolder);
// True when the edition names a web site ("Web").
bool HasWebsite();
// True when the help page of the command opens somewhere: on the web site or in the program folder.
bool HasHelpPage(int command);
// Open a web page, or the help page (the "Web" setting, else the local page with the desktop's
// opener); a page that could not be opened is told to the user with the reason (no opener
// installed, the opener not started, not a web address, no such page). False when nothing was
// opened; nothing happens for an empty address.
bool OpenWebPageOrTell(const QString& address);
bool OpenHelpPageOrTell(const QString& path);
// The help entries of the windows' buttons: the address their edition setting names, else the
// package's help page that stands for them (`page`, found as ResolveHelpPage finds it; empty:
// none). An entry is shown only where it opens something; opened, a page that does not open is
// told with the reason.
bool HasHelpEntry(std::u16string_view setting, const QString& page = QString());
bool OpenHelpEntryOrTell(std::u16string_view setting, const QString& page = QString());
// The package's help pages that stand for entries without an address of their own.
inline QString GeneralHelpPage() { return HelpPagePath(1161); }
inline QString VideoHelpPage() { return HelpPagePath(1155); }

// The report text of a recovery mode 1 to 6 ("Recovery all file" ...), empty for others.
std::u16string ModeReportText(int mode);

// The "Advert" value split at its first '*': the link button's text and the link address. A value
// without '*', or starting with it, is the text whole and gives no address.
struct AdvertParts {
  QString text;
  QString link;
};
AdvertParts SplitAdvert(const QString& advert);
