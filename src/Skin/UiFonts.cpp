/*
 * Chooses the UI font face from the installed families, keeps a table of per-element font heights,
 * and turns a face and height into a QFont whose line height fits a cell. InitUiFonts must run
 * first. It sets the face flags that GetUiFontFace and GetUiFontSize read, and fills the table
 * before the shared font is built from it.
 */
#include "Skin/UiFonts.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>

#include <algorithm>
#include <tuple>

#include <map>
#include <utility>

namespace {

struct FontFlags {
  bool yaHei = false;
  bool yaHeiChinese = false;
  bool timesNewRoman = false;
};
FontFlags Flags;

QFont& SharedMinFont() {
  static QFont font;
  return font;
}

}  // namespace

std::vector<UiFontRow>& UiFontTable() {
  static std::vector<UiFontRow> rows;
  return rows;
}

void AddUiFontRow(const QString& elementName, int heightWithYaHei, int heightOtherwise) {
  UiFontTable().push_back({elementName, heightWithYaHei, heightOtherwise});
}

void DetectUiFonts(const QStringList& families) {
  // Resetting first means a face missing from the new list clears its flag.
  Flags = {};
  for (const QString& face : families) {
    // Exact, case-sensitive names; the first matching flag of each face is set.
    if (face == QStringLiteral("Microsoft YaHei"))
      Flags.yaHei = true;
    else if (face == QString::fromUtf8("微软雅黑"))
      Flags.yaHeiChinese = true;
    else if (face == QStringLiteral("Times New Roman"))
      Flags.timesNewRoman = true;
  }
}

void DetectUiFonts() { DetectUiFonts(QFontDatabase::families()); }

void InitUiFonts() {
  DetectUiFonts();
  // Clearing keeps repeated calls from stacking duplicate rows.
  UiFontTable().clear();
  AddUiFontRow(QStringLiteral("Desc"), 19, 15);
  AddUiFontRow(QStringLiteral("BigBtn"), 21, 20);
  AddUiFontRow(QStringLiteral("GuideBtn"), 19, 15);
  AddUiFontRow(QStringLiteral("MinBtn"), 17, 15);
  AddUiFontRow(QStringLiteral("MenuBig"), 32, 32);
  AddUiFontRow(QStringLiteral("MenuNom"), 21, 20);
  AddUiFontRow(QStringLiteral("MenuBtn"), 21, 19);
  AddUiFontRow(QStringLiteral("Banner"), 36, 36);
  // Built after the rows; before them "MinBtn" would fall back to 19. With YaHei it gets a cell
  // height of 17, otherwise 15.
  SharedMinFont() = CreateUiFont(QStringLiteral("MinBtn"));
}

const QFont& UiSharedMinFont() { return SharedMinFont(); }

QString DefaultSansFace() {
  // Resolved once per process; later changes to the system font are not seen.
  static const QString face = [] {
    QFont probe;
    probe.setStyleHint(QFont::SansSerif);
    probe.setFamilies({QStringLiteral("sans-serif")});
    const QString resolved = QFontInfo(probe).family();
    return resolved.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::GeneralFont).family() : resolved;
  }();
  return face;
}

QString GetUiFontFace() {
  if (Flags.yaHei) return QStringLiteral("Microsoft YaHei");
  if (Flags.yaHeiChinese) return QString::fromUtf8("微软雅黑");
  if (Flags.timesNewRoman) return QStringLiteral("Times New Roman");
  return DefaultSansFace();
}

int GetUiFontSize(const QString& elementName) {
  for (const UiFontRow& row : UiFontTable())
    if (row.elementName == elementName) return Flags.yaHei || Flags.yaHeiChinese ? row.heightWithYaHei : row.heightOtherwise;
  return 19;
}

QFont FontWithCellHeight(const QString& family, int cellHeight, int weight) {
  // Cached: the search measures a few candidate pixel sizes.
  static std::map<std::tuple<QString, int, int>, QFont> cache;
  const auto key = std::make_tuple(family, cellHeight, weight);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  QFont font(family);
  font.setWeight(static_cast<QFont::Weight>(weight));
  font.setStyleStrategy(QFont::PreferAntialias);
  int best = std::max(1, cellHeight);
  // Searches down from the cell height for the first pixel size whose line height fits. For a
  // 10-px cell, a 10-px font measuring 12 high is rejected and 9, 8, … are tried. If none fits,
  // the search ends at 1 px; a cell of zero or less starts at 1.
  for (int px = std::max(1, cellHeight); px >= 1; --px) {
    font.setPixelSize(px);
    best = px;
    if (QFontMetrics(font).height() <= cellHeight) break;
  }
  font.setPixelSize(best);
  cache.emplace(key, font);
  return font;
}

QFont CreateUiFont(const QString& elementName) { return FontWithCellHeight(GetUiFontFace(), GetUiFontSize(elementName)); }
