/*
 * Checks CSkinListCtrl: row and selection colours, hover tracking, check-box hits and images,
 * keyboard and mouse selection under scrolling, per-row ListRowData records kept in step with the
 * rows, and the header's sort icon and height. The ListTest fixture builds a fresh 400 x 300 list
 * with columns 180 and 120 px wide. Fill adds rows named fileN.txt with a size text and item data
 * 100 + N, and Rows grabs the viewport. Rows are 30 px tall, so when unscrolled row r starts at
 * viewport y r * 30.
 */
#include "Skin/SkinList.h"

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>

#include "SkinTestApp.h"
#include "support/Waits.h"

namespace {

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    list = std::make_unique<CSkinListCtrl>();
    list->resize(400, 300);
    list->InsertColumn(0, QStringLiteral("Name"), 180);
    list->InsertColumn(1, QStringLiteral("Size"), 120);
  }
  void Fill(int rows) {
    for (int i = 0; i < rows; ++i) {
      const int row = list->InsertItem(i, QStringLiteral("file%1.txt").arg(i));
      list->SetItemText(row, 1, QStringLiteral("%1 KB").arg(i * 10));
      list->SetItemData(row, 100 + i);
    }
  }
  QImage Rows() { return list->viewport()->grab().toImage(); }
  void Show() {
    list->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(list.get(), kHangBoundMs));
  }
  // Owned here and rebuilt by SetUp for every test.
  std::unique_ptr<CSkinListCtrl> list;
};

TEST_F(ListTest, BackgroundsOfRowsSelectionAndState) {
  Show();
  // An empty enabled list is white; when disabled it takes kDisabledListRef.
  EXPECT_EQ(RefAt(Rows(), 200, 100), 0xFFFFFFu);  // empty: white
  list->setEnabled(false);
  EXPECT_EQ(RefAt(Rows(), 200, 100), kDisabledListRef);
  list->setEnabled(true);
  Fill(6);
  EXPECT_EQ(list->visualRect(list->model()->index(0, 0)).height(), 30);
  list->SelectItem(3);
  // Without focus the selected row shows 0xF9E4CF, and SetShowSelectionAlways(true) turns it
  // 0xCCEFFF.
  list->clearFocus();
  const QImage unfocused = Rows();
  // The probes use x 390, past both columns (180 + 120 = 300), and sit 2 px into each row.
  EXPECT_EQ(RefAt(unfocused, 390, 3 * 30 + 2), 0xF9E4CFu);  // the fill reaches the client's right edge
  EXPECT_EQ(RefAt(unfocused, 390, 1 * 30 + 2), 0xFAFAFAu);  // odd row
  EXPECT_EQ(RefAt(unfocused, 390, 2 * 30 + 2), 0xFFFFFFu);  // even row
  list->SetShowSelectionAlways(true);
  EXPECT_EQ(RefAt(Rows(), 390, 3 * 30 + 2), 0xCCEFFFu);
  EXPECT_EQ(list->GetSelectedItem(), 3);
  EXPECT_EQ(list->GetItemData(3), 103);
  // Selected text is black, other rows in the row text colour.
  const QImage shot = Rows();
  bool black = false, rowInk = false;
  // Scans x 0 to 169, inside the first column: row 3's middle line for black text, and row 2's
  // band for the row text colour 0x37342F.
  for (int x = 0; x < 170; ++x) {
    black = black || RefAt(shot, x, 3 * 30 + 15) == 0u;
    for (int y = 2 * 30 + 5; y < 2 * 30 + 25; ++y) rowInk = rowInk || RefAt(shot, x, y) == 0x37342Fu;
  }
  EXPECT_TRUE(black);
  EXPECT_TRUE(rowInk);
}

// The pointer moves without a button held (whatever earlier tests left pressed).
void MovePointer(QWidget* viewport, QPoint at) {
  QMouseEvent move(QEvent::MouseMove, QPointF(at), viewport->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(viewport, &move);
}

TEST_F(ListTest, HoverRowFollowsThePointer) {
  Fill(6);
  Show();
  MovePointer(list->viewport(), QPoint(250, 2 * 30 + 10));
  EXPECT_EQ(list->HoverRow(), 2);
  // The hovered row is filled 0xEFEFEF; once the pointer moves on it turns back to white.
  EXPECT_EQ(RefAt(Rows(), 390, 2 * 30 + 2), 0xEFEFEFu);
  MovePointer(list->viewport(), QPoint(250, 5 * 30 + 10));
  EXPECT_EQ(list->HoverRow(), 5);
  EXPECT_EQ(RefAt(Rows(), 390, 2 * 30 + 2), 0xFFFFFFu);
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(list.get(), &leave);
  // A leave event clears the hover to -1, and row 5 shows its odd-row fill again.
  EXPECT_EQ(list->HoverRow(), -1);
  EXPECT_EQ(RefAt(Rows(), 390, 5 * 30 + 2), 0xFAFAFAu);
}

TEST_F(ListTest, CheckBoxIsHitExactlyWhereItIsDrawn) {
  list->SetCheckBoxes(true);
  ASSERT_TRUE(list->InitSkin(true));
  // Loads five check images from resources, indexed in the order given.
  ASSERT_TRUE(list->LoadCheckImages({172, 173, 237, 172, 173}));
  Fill(3);
  // GetRowData returns the same pointer on each call for a row, and null past the last row.
  ASSERT_NE(list->GetRowData(0), nullptr);
  EXPECT_EQ(list->GetRowData(0), list->GetRowData(0));
  EXPECT_EQ(list->GetRowData(7), nullptr);
  Show();
  const QRect label = list->LabelRect(0, 0);
  const QRect box = list->CheckBoxRect(0);
  // The 16 px box sits 34 px left of the label's left edge.
  EXPECT_EQ(box.left(), label.left() - 34);
  EXPECT_EQ(box.width(), 16);
  // The box's left pixels toggle; pixels just right of it do not.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(box.left() + 1, box.center().y()));
  EXPECT_EQ(list->GetCheck(0), 1);
  // Three pixels right of the box is outside it, so the row stays checked.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(box.right() + 3, box.center().y()));
  EXPECT_EQ(list->GetCheck(0), 1);
  // The drawn box shows the state: checked images carry the tick colour.
  const QImage shot = Rows();
  bool tick = false;
  for (int x = box.left(); x <= box.right(); ++x)
    for (int y = box.top(); y <= box.bottom(); ++y) tick = tick || RefAt(shot, x, y) == 0xA37124u;
  EXPECT_TRUE(tick);
  // The box's own rightmost pixel still hits, toggling it back to 0.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(box.right(), box.center().y()));
  EXPECT_EQ(list->GetCheck(0), 0);
}

// Whether the check box drawn for the row is exactly the given check image.
bool ShowsCheckImage(CSkinListCtrlBase& list, int row, int image) {
  const QImage shot = list.viewport()->grab().toImage();
  const QRect box = list.CheckBoxRect(row);
  const QImage& picture = list.CheckImage(image).Image();
  // A size mismatch alone rules the image out.
  if (box.size() != picture.size()) return false;
  for (int y = 0; y < box.height(); ++y)
    for (int x = 0; x < box.width(); ++x)
      if (RefAt(shot, box.left() + x, box.top() + y) != RefAt(picture, x, y)) return false;
  return true;
}

TEST_F(ListTest, CheckImageFollowsTheRowsRecord) {
  list->SetCheckBoxes(true);
  ASSERT_TRUE(list->InitSkin(true));
  // Rows without a usable record show the third-state picture here, to tell them apart.
  ASSERT_TRUE(list->LoadCheckImages({172, 173, 237, 237, 237}));
  // Images 1 and 4 must differ, or the disabled case below could pass by chance.
  ASSERT_NE(list->CheckImage(1).Image(), list->CheckImage(4).Image());
  Fill(3);
  list->SetCheck(0, true);
  Show();
  // Drawing gives every row its record: the boxes show the rows' own states.
  EXPECT_TRUE(ShowsCheckImage(*list, 0, 1));
  EXPECT_TRUE(ShowsCheckImage(*list, 1, 0));
  ListRowData* record = list->GetRowData(1);
  ASSERT_NE(record, nullptr);
  record->disabled = true;
  list->SetCheck(1, true);
  list->viewport()->repaint();
  // With its record disabled, checked row 1 shows image 4 while row 0 is unchanged.
  EXPECT_TRUE(ShowsCheckImage(*list, 1, 4));
  EXPECT_TRUE(ShowsCheckImage(*list, 0, 1));

  // A list that shows a model of its own attaches no records.
  QStandardItemModel own(2, 2);
  // Replacing the model drops the records: GetRowData returns null and row 0 shows image 3.
  list->setModel(&own);
  EXPECT_EQ(list->GetRowData(0), nullptr);
  list->viewport()->repaint();
  EXPECT_TRUE(ShowsCheckImage(*list, 0, 3));
}

TEST_F(ListTest, KeysScrollAndHitsFollowTheRowUnderThePointer) {
  Fill(200);
  Show();
  list->setFocus();
  list->SelectItem(0);
  // The number of whole rows that fit in the viewport.
  const int shown = list->viewport()->height() / 30;
  QTest::keyClick(list->viewport(), Qt::Key_End);
  // End selects the last row and scrolls so all of it is visible and hit-testable; a point 2 px
  // below it hits nothing.
  EXPECT_EQ(list->GetSelectedItem(), 199);
  // The last row is wholly in view and a click on it hits it.
  const QRect last = list->visualRect(list->model()->index(199, 1));
  EXPECT_TRUE(list->viewport()->rect().contains(last)) << last.top() << " " << last.bottom();
  EXPECT_EQ(list->indexAt(last.center()).row(), 199);
  EXPECT_EQ(list->indexAt(last.center()).column(), 1);
  EXPECT_FALSE(list->indexAt(QPoint(last.center().x(), last.bottom() + 2)).isValid());
  QTest::keyClick(list->viewport(), Qt::Key_Home);
  EXPECT_EQ(list->GetSelectedItem(), 0);
  EXPECT_EQ(list->verticalScrollBar()->value(), 0);
  QTest::keyClick(list->viewport(), Qt::Key_PageDown);
  // PageDown from row 0 moves the selection by one viewport of rows, and Down followed by two Ups
  // lands one row above that.
  EXPECT_EQ(list->GetSelectedItem(), shown);
  QTest::keyClick(list->viewport(), Qt::Key_Down);
  QTest::keyClick(list->viewport(), Qt::Key_Up);
  QTest::keyClick(list->viewport(), Qt::Key_Up);
  EXPECT_EQ(list->GetSelectedItem(), shown - 1);
  // A click selects the row drawn under the pointer, wherever the list is scrolled.
  list->verticalScrollBar()->setValue(100 * 30 + 7);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(250, 30));
  EXPECT_EQ(list->GetSelectedItem(), 101);
  EXPECT_EQ(RefAt(Rows(), 360, 30), 0xCCEFFFu);
  EXPECT_EQ(RefAt(Rows(), 360, 30 - 8), 0xFFFFFFu);  // row 100 above it, even
  // Scrolled sideways, the header and the cells move together.
  list->setColumnWidth(1, 600);
  list->horizontalScrollBar()->setValue(50);
  // Column 1 starts at 180; scrolled 50 px, the cells and the header both put it at 130.
  EXPECT_EQ(list->visualRect(list->model()->index(101, 1)).left(), 180 - 50);
  EXPECT_EQ(list->Header()->sectionViewportPosition(1), 180 - 50);
}

TEST_F(ListTest, RowsAndRecordsGoTogether) {
  Fill(3);
  ListRowData* middle = list->GetRowData(1);
  ASSERT_NE(middle, nullptr);
  ListRowData* last = list->GetRowData(2);
  // Deleting row 1 also drops its record, and the later row moves up together with its record.
  EXPECT_TRUE(list->DeleteItemWithData(1));
  EXPECT_EQ(list->GetItemCount(), 2);
  EXPECT_EQ(list->GetItemText(1, 0), QStringLiteral("file2.txt"));
  EXPECT_EQ(list->GetRowData(1), last);
  // An out-of-range row gives false.
  EXPECT_FALSE(list->DeleteItemWithData(5));
  // The records are cleared first and then the rows; afterwards nothing is selected.
  list->DeleteAllRowData();
  list->DeleteAllItems();
  EXPECT_EQ(list->GetItemCount(), 0);
  EXPECT_EQ(list->GetSelectedItem(), -1);
}

TEST_F(ListTest, HeaderSortIconNeedsRoomAndHeightOnlyGrows) {
  CSkinHeaderCtrl* header = list->Header();
  Show();
  // The numbers fit a 24 px icon at the right end: with (0, 24) its left is 0, with (100, 80) it
  // is 100 + 80 - 24 = 156, and 23 leaves no room for it.
  EXPECT_TRUE(header->SortIconRect(0, 23).isEmpty());
  EXPECT_EQ(header->SortIconRect(0, 24).left(), 0);
  EXPECT_EQ(header->SortIconRect(100, 80).left(), 156);
  const int first = header->sizeHint().height();
  QFont big = header->font();
  big.setPixelSize(40);
  header->setFont(big);
  const int grown = header->sizeHint().height();
  // A larger font raises the size hint's height.
  EXPECT_GT(grown, first);
  QFont small = big;
  small.setPixelSize(8);
  header->setFont(small);
  // A smaller font set afterwards keeps the grown height.
  EXPECT_EQ(header->sizeHint().height(), grown);
}

}  // namespace
