// The deep scan's type tree on the real catalogue: clicks on the check images and on the texts,
// Space, the partial states of a category, and the copy that only a confirmed page writes back.
#include <gtest/gtest.h>

#include <QTest>

#include <fstream>
#include <memory>
#include <sstream>

#include "CkCtrl/FileFormatTreeCtrl.h"
#include "CkCtrl/StateImages.h"
#include "FoundFiles/RecordTestSupport.h"
#include "Skin/SkinTestApp.h"
#include "support/Waits.h"

namespace {

class FileFormatTree : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    LoadRecordTestTexts();  // a fresh catalogue: every type selected
    tree = std::make_unique<CFileFormatTreeCtrl>();
    tree->resize(500, 700);
    tree->show();
    tree->FillTree();
    tree->expandAll();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tree.get(), kHangBoundMs));
  }
  void TearDown() override {
    tree.reset();
    BuildFileTypeCatalogue();
  }

  void ClickImage(QTreeWidgetItem* item) {
    tree->scrollToItem(item);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->StateImageRect(item).center());
  }
  void ClickText(QTreeWidgetItem* item) {
    tree->scrollToItem(item);
    const QRect r = tree->visualItemRect(item);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(r.left() + 60, r.center().y()));
  }
  // The state image the tree draws for the item: 1 unchecked, 2 checked, 3 partly checked.
  int StateOf(QTreeWidgetItem* item) {
    return static_cast<const StateImageDelegate*>(tree->itemDelegate())->ImageIndex(tree->indexFromItem(item));
  }
  std::vector<int> ChildStates(QTreeWidgetItem* category) {
    std::vector<int> states;
    for (int i = 0; i < category->childCount(); ++i) states.push_back(StateOf(category->child(i)));
    return states;
  }
  // The category record as the catalogue holds it once the page is confirmed.
  FileCategoryRecord SavedCategory(uint32_t id) {
    tree->SaveToCatalogue();
    std::vector<FileCategoryRecord> categories;
    GetFileCategories(categories, 1);
    return categories.at(id);
  }

  std::unique_ptr<CFileFormatTreeCtrl> tree;
};

TEST_F(FileFormatTree, ShowsCategoriesSixToTwelveWithTheirTypes) {
  ASSERT_EQ(tree->topLevelItemCount(), 7);
  QTreeWidgetItem* documents = tree->CategoryItem(kCategoryDocument);
  ASSERT_NE(documents, nullptr);
  EXPECT_EQ(documents->text(0), QStringLiteral("Documents"));
  EXPECT_EQ(StateOf(documents), 2);
  std::vector<FileTypeRecord> types;
  GetFileTypes(types, 1);
  int shown = 0;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) shown += tree->topLevelItem(i)->childCount();
  int expected = 0;
  for (uint32_t t = 36; t <= 176; ++t) expected += types[t].category >= 6 && types[t].category <= 12;
  EXPECT_EQ(shown, expected);
  // Children in id order, text of description and extension list.
  QTreeWidgetItem* pdf = tree->TypeItem(40);
  ASSERT_NE(pdf, nullptr);
  EXPECT_EQ(pdf->parent(), documents);
  EXPECT_TRUE(pdf->text(0).endsWith(QStringLiteral("   (pdf;ai)"))) << pdf->text(0).toStdString();
}

TEST_F(FileFormatTree, CheckImageClicksWalkTheCategoryThroughItsStates) {
  QTreeWidgetItem* archives = tree->CategoryItem(kCategoryZipFile);
  ASSERT_NE(archives, nullptr);
  ASSERT_GE(archives->childCount(), 2);

  ClickImage(archives);  // checked -> unchecked, every child follows
  EXPECT_EQ(StateOf(archives), 1);
  EXPECT_EQ(ChildStates(archives), std::vector<int>(archives->childCount(), 1));
  ClickImage(archives);  // and back
  EXPECT_EQ(ChildStates(archives), std::vector<int>(archives->childCount(), 2));

  ClickImage(archives->child(0));  // one type off: partly checked
  EXPECT_EQ(StateOf(archives), 3);
  const FileCategoryRecord category = SavedCategory(kCategoryZipFile);
  EXPECT_EQ(category.checkState, 2u);

  for (int i = 1; i < archives->childCount(); ++i) ClickImage(archives->child(i));  // the last one off
  EXPECT_EQ(StateOf(archives), 1);

  ClickImage(archives->child(0));  // one on again: partial; clicking the partial category checks all
  EXPECT_EQ(StateOf(archives), 3);
  ClickImage(archives);
  EXPECT_EQ(StateOf(archives), 2);
  EXPECT_EQ(ChildStates(archives), std::vector<int>(archives->childCount(), 2));
  EXPECT_EQ(SavedCategory(kCategoryZipFile).checkState, 1u);
  for (uint32_t id : category.typeIds) EXPECT_EQ(IsTypeSelected(id), 1u) << id;
}

TEST_F(FileFormatTree, TextClickOnlySelectsAndSpaceActsAsTheImageClick) {
  QTreeWidgetItem* zip = tree->TypeItem(61);
  ASSERT_NE(zip, nullptr);
  ClickText(zip);
  EXPECT_EQ(tree->currentItem(), zip);
  EXPECT_EQ(StateOf(zip), 2);
  EXPECT_EQ(StateOf(zip->parent()), 2);

  QTest::keyClick(tree->viewport(), Qt::Key_Space);
  EXPECT_EQ(StateOf(zip), 1);
  EXPECT_EQ(StateOf(zip->parent()), 3);

  // An image click leaves the selection where it was.
  ClickImage(tree->TypeItem(62));
  EXPECT_EQ(tree->currentItem(), zip);
}

TEST_F(FileFormatTree, OnlyAConfirmedPageChangesTheCatalogue) {
  std::vector<FileCategoryRecord> categoriesBefore;
  std::vector<FileTypeRecord> typesBefore;
  GetFileCategories(categoriesBefore, 1);
  GetFileTypes(typesBefore, 1);

  ClickImage(tree->CategoryItem(kCategoryVideo));
  ClickImage(tree->TypeItem(46));
  EXPECT_EQ(IsTypeSelected(46), 1u);  // not saved: the catalogue keeps its choice
  EXPECT_EQ(IsTypeSelected(72), 1u);

  {
    // Another page opened on the same catalogue and cancelled changes nothing either.
    CFileFormatTreeCtrl cancelled;
    cancelled.FillTree();
    cancelled.ToggleCategory(kCategoryAudio);
  }
  EXPECT_TRUE(AreAllTypesSelected());

  EXPECT_EQ(tree->SaveToCatalogue(), 177u);
  EXPECT_EQ(IsTypeSelected(46), 0u);
  EXPECT_EQ(IsTypeSelected(72), 0u);
  EXPECT_EQ(IsTypeSelected(61), 1u);
  std::vector<FileCategoryRecord> categoriesAfter;
  std::vector<FileTypeRecord> typesAfter;
  GetFileCategories(categoriesAfter, 1);
  GetFileTypes(typesAfter, 1);
  EXPECT_EQ(categoriesAfter[kCategoryVideo].checkState, 0u);
  EXPECT_EQ(categoriesAfter[kCategoryPhoto].checkState, 2u);
  // Records the tree does not show pass through unchanged.
  for (uint32_t c = 0; c < 6; ++c) {
    EXPECT_EQ(categoriesAfter[c].checkState, categoriesBefore[c].checkState);
    EXPECT_EQ(categoriesAfter[c].typeIds, categoriesBefore[c].typeIds);
  }
  for (uint32_t t = 0; t < 36; ++t) EXPECT_EQ(typesAfter[t].selected, typesBefore[t].selected) << t;
}

TEST_F(FileFormatTree, AccessorsRefuseIdsOutsideTheShownRanges) {
  int state = -1;
  for (uint32_t id : {0u, 5u, 13u, 200u}) {
    EXPECT_FALSE(tree->SetCategoryState(id, 0)) << id;
    EXPECT_FALSE(tree->ComputeCategoryState(id, &state)) << id;
  }
  for (uint32_t id : {0u, 35u, 177u, 234u}) EXPECT_FALSE(tree->SetTypeSelected(id, 0)) << id;
  EXPECT_EQ(state, -1);
  // Refused ids changed nothing: the catalogue gets back what it gave.
  std::vector<FileCategoryRecord> categoriesBefore;
  std::vector<FileTypeRecord> typesBefore;
  GetFileCategories(categoriesBefore, 1);
  GetFileTypes(typesBefore, 1);
  tree->SaveToCatalogue();
  std::vector<FileCategoryRecord> categoriesAfter;
  std::vector<FileTypeRecord> typesAfter;
  GetFileCategories(categoriesAfter, 1);
  GetFileTypes(typesAfter, 1);
  ASSERT_EQ(categoriesAfter.size(), categoriesBefore.size());
  for (size_t c = 0; c < categoriesAfter.size(); ++c) EXPECT_EQ(categoriesAfter[c].checkState, categoriesBefore[c].checkState) << c;
  ASSERT_EQ(typesAfter.size(), typesBefore.size());
  for (size_t t = 0; t < typesAfter.size(); ++t) EXPECT_EQ(typesAfter[t].selected, typesBefore[t].selected) << t;
  // ComputeCategoryState: all on 1, some 2, none 0; the setters show the state they store.
  const FileCategoryRecord category = categoriesBefore.at(kCategoryZipFile);
  ASSERT_TRUE(tree->ComputeCategoryState(kCategoryZipFile, &state));
  EXPECT_EQ(state, 1);
  ASSERT_TRUE(tree->SetTypeSelected(category.typeIds.front(), 0));
  EXPECT_EQ(StateOf(tree->TypeItem(category.typeIds.front())), 1);
  ASSERT_TRUE(tree->ComputeCategoryState(kCategoryZipFile, &state));
  EXPECT_EQ(state, 2);
  ASSERT_TRUE(tree->SetCategoryState(kCategoryZipFile, 2));
  EXPECT_EQ(StateOf(tree->CategoryItem(kCategoryZipFile)), 3);
  for (uint32_t id : category.typeIds) tree->SetTypeSelected(id, 0);
  ASSERT_TRUE(tree->ComputeCategoryState(kCategoryZipFile, &state));
  EXPECT_EQ(state, 0);
}

// Every type the tree shows has an English description in the language file, and the tree shows
// it in place of the fixed text.
TEST_F(FileFormatTree, EveryShownTypeHasAnEnglishDescription) {
  std::ifstream in(UNEARTH_SOURCE_DIR "/package/Lang/EN.txt", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  std::string line;
  while (std::getline(text, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("TypeDesc", 0) == 0) AddLanguageLine(QString::fromStdString(line).toStdU16String());
  }
  tree->FillTree();
  std::vector<FileTypeRecord> types;
  GetFileTypes(types, 1);
  for (uint32_t t = 36; t <= 176; ++t) {
    if (types[t].category < 6 || types[t].category > 12) continue;
    const std::u16string key = u"TypeDesc" + QString::number(t).toStdU16String();
    const std::u16string english = GetLangText(key);
    EXPECT_FALSE(english.empty()) << "TypeDesc" << t << " is missing";
    EXPECT_EQ(TypeDescription(types[t]), english.empty() ? types[t].description : english);
  }
  EXPECT_EQ(tree->TypeItem(46)->text(0), QStringLiteral("JPEG picture   (jpg)"));
}

}  // namespace
