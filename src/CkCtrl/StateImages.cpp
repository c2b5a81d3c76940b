/*
 * Draws a per-item state image, taken from one horizontal strip of square pictures, at the left of
 * each item, and the normal icon and text after it. paint reads the image index from the model
 * under stateRole_, draws that picture in a square centred vertically two pixels from the item's
 * left edge, then gives the base delegate a copy of the option narrowed by kTextIndent; sizeHint
 * widens and heightens the base size to match.
 */
#include "CkCtrl/StateImages.h"

#include <QPainter>

#include "Skin/SkinDraw.h"

StateImageDelegate::StateImageDelegate(QObject* parent, int stateRole) : QStyledItemDelegate(parent), stateRole_(stateRole) {
  CBitmapDC picture;
  // When the resource does not load, images_ stays null, Loaded() answers false and DrawImage
  // draws nothing.
  if (picture.LoadFromResource(129)) images_ = KeyedImage(picture.Image(), 0xFFFFFF);
}

QRect StateImageDelegate::ImageRect(const QRect& itemRect) {
  if (!itemRect.isValid()) return {};
  // The square sits 2 px in and is centred vertically: an item rectangle at top 10 with height 20
  // gives y = 10 + (20 - 16) / 2 = 12. An invalid rectangle gives an empty one.
  return QRect(itemRect.left() + 2, itemRect.top() + (itemRect.height() - kImageSize) / 2, kImageSize, kImageSize);
}

void StateImageDelegate::DrawImage(QPainter& painter, const QRect& rect, int index) const {
  // Index 0 means no image, and negative indexes are skipped the same way.
  if (index <= 0 || images_.isNull()) return;
  // Picture n is column n of the strip: index 3 reads x 48 to 63, so the strip must be at least 64
  // px wide.
  const QRect source(index * kImageSize, 0, kImageSize, kImageSize);
  // An index beyond the strip's width draws nothing, rather than reading outside the image.
  if (source.right() >= images_.width()) return;
  painter.drawImage(rect.topLeft(), images_, source);
}

int StateImageDelegate::ImageIndex(const QModelIndex& index) const { return index.data(stateRole_).toInt(); }

void StateImageDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  DrawImage(*painter, ImageRect(option.rect), ImageIndex(index));
  // The option is copied so that the base delegate paints icon and text starting 20 px right,
  // clear of the image at left + 2 to left + 17.
  QStyleOptionViewItem shifted = option;
  shifted.rect.setLeft(option.rect.left() + kTextIndent);
  QStyledItemDelegate::paint(painter, shifted, index);
}

QSize StateImageDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QSize size = QStyledItemDelegate::sizeHint(option, index);
  // The height is at least 18, so the 16 px image keeps a pixel above and below; the width grows
  // by the same indent that paint takes away.
  return {size.width() + kTextIndent, std::max(size.height(), kImageSize + 2)};
}
