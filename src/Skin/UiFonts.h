// The UI fonts: which preferred faces are installed, the height of every named UI element's
// font, and the fonts made from them.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

#include <vector>

struct UiFontRow {
  QString elementName;
  int heightWithYaHei = 0;
  int heightOtherwise = 0;
};

// The process-wide table InitUiFonts fills (built once at start-up, read afterwards).
std::vector<UiFontRow>& UiFontTable();
void AddUiFontRow(const QString& elementName, int heightWithYaHei, int heightOtherwise);

// Detects the fonts, fills the table and makes the application's shared font of "MinBtn"
// (UiSharedMinFont); the windows that show "GuideBtn" make theirs with CreateUiFont.
void InitUiFonts();
const QFont& UiSharedMinFont();

// Sets the presence flags from the installed families (QFontDatabase), or from the given list.
void DetectUiFonts();
void DetectUiFonts(const QStringList& families);

// "Microsoft YaHei", its Chinese name or "Times New Roman" when installed, in that order; else
// the system's default sans-serif family (where the system asked for "MS Shell Dlg").
QString GetUiFontFace();
// The system's default sans-serif family, which also stands for "MS Shell Dlg", "MS Sans Serif"
// and "Arial".
QString DefaultSansFace();
// The first table row's height for the name (with or without YaHei), 19 for an unknown name.
int GetUiFontSize(const QString& elementName);

// A font whose line height (ascent + descent, QFontMetrics::height) is `cellHeight` pixels: the
// meaning of a positive font height in the system's measures.
QFont FontWithCellHeight(const QString& family, int cellHeight, int weight = QFont::Normal);
// The font of a UI element: GetUiFontFace at GetUiFontSize's cell height, normal weight.
QFont CreateUiFont(const QString& elementName);
