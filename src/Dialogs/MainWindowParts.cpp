/*
 * Holds the window-free parts of the main window: placement on the screen, popup menu rows,
 * help-page lookup and opening, mode report texts and the advert split. Help pages resolve through
 * ResolveHelpPage: with a "Web" setting the page is joined onto that address, and otherwise it
 * must be a regular file in the program folder. The menu builders drop any help entry whose page
 * does not resolve and renumber the rest. The opening functions report every failure to the user
 * through ShowMessage, with a language text giving the reason, and return false.
 */
#include "Dialogs/MainWindowParts.h"

#include <QFileInfo>

#include <algorithm>

#include "Base/ConfigStore.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Dialogs/Templates.h"
#include "Platform/UiBridge.h"

namespace {

// Row(2, "X", 1135, 394) gives the text "2. X".
MenuRow Row(int number, const QString& text, int command, int bitmap = 0) {
  return {QStringLiteral("%1. ").arg(number) + text, command, bitmap};
}

// Returns a language text with a fallback for commands 1155 to 1161, and empty for any other
// command.
QString HelpMenuText(int command) {
  switch (command) {
    case 1155: return LangTextOr(QStringLiteral("HelpMenu1155"), QStringLiteral("视频教程"));
    case 1156: return LangTextOr(QStringLiteral("HelpMenu1156"), QStringLiteral("如何找到需要恢复的文件"));
    case 1157: return LangTextOr(QStringLiteral("HelpMenu1157"), QStringLiteral("恢复后文件不能使用的处理方法"));
    case 1158: return LangTextOr(QStringLiteral("HelpMenu1158"), QStringLiteral("通过存储设备镜像恢复文件"));
    case 1159: return LangTextOr(QStringLiteral("HelpMenu1159"), QStringLiteral("如何恢复MOV/MP4格式视频"));
    case 1160: return LangTextOr(QStringLiteral("HelpMenu1160"), QStringLiteral("如何恢复MTS格式视频"));
    case 1161: return LangTextOr(QStringLiteral("HelpMenu1161"), QStringLiteral("图文教程"));
  }
  return {};
}

// Entries that would open nothing are left out, and the rest numbered as shown.
std::vector<MenuRow> RowsOf(std::initializer_list<int> helpCommands) {
  // Numbers come from rows.size() + 1, so they stay consecutive after drops: without a website the
  // first help row is "2. ".
  std::vector<MenuRow> rows;
  rows.push_back(Row(1, LangTextOr(QStringLiteral("About"), QStringLiteral("About")), kCmdMenuAbout, 393));
  if (HasWebsite()) {
    rows.push_back(Row(static_cast<int>(rows.size()) + 1, LangTextOr(QStringLiteral("Website"), QStringLiteral("Website")),
                       kCmdMenuWebsite, 394));
  }
  for (int command : helpCommands)
    if (HasHelpPage(command)) rows.push_back(Row(static_cast<int>(rows.size()) + 1, HelpMenuText(command), command));
  return rows;
}

HelpTarget HelpTargetOf(const QString& path) {
  // Reads the "Web" setting afresh on each call.
  return ResolveHelpPage(QString::fromStdU16String(GetSoftCfg(u"Web")), path, QString::fromStdU16String(GetAppFolder()));
}

// Why the desktop's opener did not open something.
std::u16string OpenerFailure() {
  // If xdg-open is not found on the path the reason is "no opener"; otherwise the opener was found
  // but did not start.
  return GetLangText(FindProgramInPath("xdg-open").empty() ? u"NoPageOpener" : u"PageOpenerNotStarted");
}

void TellNotOpened(const QString& what, const std::u16string& why) {
  ShowMessage(FormatText(GetLangText(u"OpenPageFailed"), {FormatArg(what.toStdU16String()), FormatArg(why)}));
}

}  // namespace

// Example: an area of 1920 x 1040 gives 1130 x 780 at offset 395, 130, and 1024 x 700 gives 1024 x
// 660 at y 0. Without `full` the window is 0 x 0 at the area's centre.
QRect MainWindowRect(const QRect& available, bool full) {
  const int screenWidth = available.width();
  const int screenHeight = available.height();
  int width = 0, height = 0;
  if (full) {
    width = std::min(kMainWindowWidth, screenWidth);
    height = kMainWindowHeight;
  }
  // When the area is under 40 px high the cap is negative and the height is left as it is.
  const int cap = screenHeight - 40;
  if (cap >= 0 && height > cap) height = cap;
  const int x = (screenWidth - width) / 2;
  // y is 0 whenever the height equals the cap, including when it matched exactly without clipping.
  const int y = cap >= 0 && height == cap ? 0 : (screenHeight - height) / 2;
  return QRect(available.x() + x, available.y() + y, width, height);
}

std::vector<MenuRow> CaptionMenuRows() { return RowsOf({1155, 1161}); }

std::vector<MenuRow> ContextMenuRows() { return RowsOf({1155, 1156, 1157, 1159, 1160, 1158}); }

QString HelpPagePath(int command) {
  switch (command) {
    case 1155: return QStringLiteral("help/helpvideo.html");
    case 1156: return QStringLiteral("help/FindFile.html");
    case 1157: return QStringLiteral("help/fileerr.html");
    case 1158: return QStringLiteral("help/clone.html");
    case 1159: return QStringLiteral("help/mov.html");
    case 1160: return QStringLiteral("help/mts.html");
    case 1161: return QStringLiteral("help/help.html");
  }
  return {};
}

HelpTarget ResolveHelpPage(const QString& web, const QString& path, const QString& appFolder) {
  HelpTarget target;
  if (path.isEmpty()) return target;
  if (!web.isEmpty()) {
    QString base = web;
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    QString rest = path;
    while (rest.startsWith(QLatin1Char('/'))) rest.remove(0, 1);
    target.address = base + QLatin1Char('/') + rest;
    return target;
  }
  // Only the package's own pages: no way out of the help folder.
  if (path.contains(QStringLiteral("..")) || path.startsWith(QLatin1Char('/'))) return target;
  QString folder = appFolder;
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  const QFileInfo page(folder + path);
  // Directories and symbolic links are rejected, leaving `file` empty.
  if (page.isFile() && !page.isSymLink()) target.file = page.absoluteFilePath();
  return target;
}

bool HasWebsite() { return !GetSoftCfg(u"Web").empty(); }

// The empty setting skips the config, so only the page decides; commands without a page give
// false.
bool HasHelpPage(int command) { return HasHelpEntry(u"", HelpPagePath(command)); }

bool OpenWebPageOrTell(const QString& address) {
  // An empty address returns false without telling the user.
  if (address.isEmpty()) return false;
  if (OpenWebPage(address.toStdU16String())) return true;
  // If the address looks openable, the opener is blamed; otherwise the user is told it is not a
  // web address.
  TellNotOpened(address, IsOpenableWebAddress(address.toStdU16String()) ? OpenerFailure() : GetLangText(u"NotWebAddress"));
  return false;
}

bool OpenHelpPageOrTell(const QString& path) {
  const HelpTarget target = HelpTargetOf(path);
  // A web address takes precedence over any local file.
  if (!target.address.isEmpty()) return OpenWebPageOrTell(target.address);
  if (target.file.isEmpty()) {
    TellNotOpened(path, GetLangText(u"HelpPageMissing"));
    return false;
  }
  if (OpenCreatedFile(target.file.toStdU16String())) return true;
  TellNotOpened(target.file, OpenerFailure());
  return false;
}

bool HasHelpEntry(std::u16string_view setting, const QString& page) {
  // A non-empty setting counts as an entry without checking that it opens.
  if (!setting.empty() && !GetSoftCfg(setting).empty()) return true;
  if (page.isEmpty()) return false;
  const HelpTarget target = HelpTargetOf(page);
  return !target.address.isEmpty() || !target.file.isEmpty();
}

bool OpenHelpEntryOrTell(std::u16string_view setting, const QString& page) {
  const std::u16string address = setting.empty() ? std::u16string() : GetSoftCfg(setting);
  if (!address.empty()) return OpenWebPageOrTell(QString::fromStdU16String(address));
  // With no setting address and an empty page, false is returned silently.
  return !page.isEmpty() && OpenHelpPageOrTell(page);
}

// Modes 1 to 6 map to fixed English report strings.
std::u16string ModeReportText(int mode) {
  switch (mode) {
    case 1: return u"Recovery all file";
    case 2: return u"Recovery del file";
    case 3: return u"Recovery part file";
    case 4: return u"Recovery usb file";
    case 5: return u"Recovery recycle file";
    case 6: return u"Recovery disk file";
  }
  return {};
}

AdvertParts SplitAdvert(const QString& advert) {
  const qsizetype star = advert.indexOf(QLatin1Char('*'));
  // star <= 0 covers both "not found" (-1) and a leading '*' (0); "T*L" gives "T" and "L", and any
  // later '*' stays in the link.
  if (star <= 0) return {advert, QString()};
  return {advert.left(star), advert.mid(star + 1)};
}
