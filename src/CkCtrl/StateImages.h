// The three-state check images of the trees (resource 129: four 16 x 16 pictures on white, which
// stays transparent; index 1 unchecked, 2 checked, 3 partly checked, 0 none) and the delegate that
// draws an item's state image before its icon and text.
#pragma once

#include <QImage>
#include <QStyledItemDelegate>

class StateImageDelegate : public QStyledItemDelegate {
 public:
  static constexpr int kImageSize = 16;
  static constexpr int kTextIndent = 20;

  // stateRole: the item data role holding the state image index.
  StateImageDelegate(QObject* parent, int stateRole);
  bool Loaded() const { return !images_.isNull(); }

  // Where the state image of an item with this visual rectangle is drawn (and clicked).
  static QRect ImageRect(const QRect& itemRect);
  void DrawImage(QPainter& painter, const QRect& rect, int index) const;
  // The state image drawn for the index: 1 unchecked, 2 checked, 3 partly checked; 0 none.
  int ImageIndex(const QModelIndex& index) const;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  QImage images_;
  int stateRole_;
};
