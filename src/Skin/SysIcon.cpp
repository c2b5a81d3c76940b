/*
 * Provides file and folder icons from the desktop's icon theme, with drawn 48-px icons as the last
 * fallback. The single CSysIcon caches one icon per extension in cache_, so the type database is
 * asked once per distinct extension. Names without an extension share the default icon looked up
 * at construction.
 */
#include "Skin/SysIcon.h"

#include <QMimeDatabase>
#include <QPainter>
#include <QPixmap>

#include "Base/Paths.h"
#include "Skin/SkinDraw.h"

namespace {

QIcon DrawnIcon(bool folder) {
  QPixmap pixmap(48, 48);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  if (folder) {
    p.setPen(Qt::NoPen);
    p.setBrush(ColorFromRef(0x3AB6F0));
    p.drawRoundedRect(QRectF(4, 10, 18, 8), 2, 2);
    p.setBrush(ColorFromRef(0x4CC8FF));
    p.drawRoundedRect(QRectF(4, 14, 40, 28), 3, 3);
  } else {
    p.setPen(QPen(ColorFromRef(0x9E948A), 1.5));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(10, 4, 28, 40), 2, 2);
    p.setPen(QPen(ColorFromRef(0xE1DBD5), 1.5));
    // Five ruling lines, at y 14, 19, 24, 29 and 34.
    for (int y = 14; y < 38; y += 5) p.drawLine(15, y, 33, y);
  }
  p.end();
  return QIcon(pixmap);
}

void DrawCentred(const QIcon& icon, int size, const QRect& rect, QPainter& painter) {
  if (icon.isNull()) return;
  // Example: a 48-px icon in a 64 × 64 rect at the origin is drawn at (8, 8).
  const QPoint at(rect.left() + (rect.width() - size) / 2, rect.top() + (rect.height() - size) / 2);
  painter.drawPixmap(at, icon.pixmap(size, size));
}

}  // namespace

QIcon FallbackFileIcon() { return DrawnIcon(false); }
QIcon FallbackFolderIcon() { return DrawnIcon(true); }

CSysIcon& SysIcon() {
  static CSysIcon instance;
  return instance;
}

CSysIcon::CSysIcon() {
  folderIcon_ = QIcon::fromTheme(QStringLiteral("folder"), FallbackFolderIcon());
  // A name with no extension gives the database's default type. The counter is then reset so that
  // LookupCount counts only per-extension lookups.
  defaultFileIcon_ = LookUp(QStringLiteral("1"));
  lookups_ = 0;
}

QIcon CSysIcon::LookUp(const QString& fileName) {
  ++lookups_;
  static const QMimeDatabase database;
  const QMimeType type = database.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
  // Fallback order: the type's own icon, its generic icon, the theme's text-x-generic, then the
  // drawn file icon.
  const QIcon generic = QIcon::fromTheme(type.genericIconName(), QIcon::fromTheme(QStringLiteral("text-x-generic"), FallbackFileIcon()));
  return QIcon::fromTheme(type.iconName(), generic);
}

QIcon CSysIcon::IconForName(const QString& path) {
  std::u16string extension;
  if (!GetLowerExtension(path.toStdU16String(), extension)) return defaultFileIcon_;
  const QString key = QString::fromStdU16String(extension);
  auto it = cache_.find(key);
  // The name "a." plus the extension makes the match depend on the extension alone.
  if (it == cache_.end()) it = cache_.emplace(key, LookUp(QStringLiteral("a.") + key)).first;
  return it->second;
}

void CSysIcon::DrawFileIcon(const QRect& rect, QPainter& painter, const QString& path) {
  if (path.isEmpty()) return;
  DrawCentred(IconForName(path), iconSize_, rect, painter);
}

void CSysIcon::DrawFolderIcon(const QRect& rect, QPainter& painter) { DrawCentred(folderIcon_, iconSize_, rect, painter); }
