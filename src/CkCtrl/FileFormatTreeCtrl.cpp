/*
 * Shows the catalogue's categories as top-level items with their file types as children, each
 * carrying a check state that a delegate draws from a data role. FillTree copies the category and
 * type records into members. Clicks on the check image and the space key go through
 * ClickStateImage to ToggleCategory or ToggleType. These edit only the copies and keep each item's
 * image in step. SaveToCatalogue hands the copies back, so FillTree must run before any toggling
 * or saving.
 */
#include "CkCtrl/FileFormatTreeCtrl.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "Base/LanguageTable.h"
#include "CkCtrl/StateImages.h"

namespace {

// Each item's index into categories_ or types_; a category and a type are told apart by the range
// the index falls in and by whether the item has a parent.
constexpr int kFormatIdRole = Qt::UserRole;
// Read by StateImageDelegate to choose the image; SetStateImage writes the state plus one here.
constexpr int kFormatStateRole = Qt::UserRole + 1;

QString ToQ(const std::u16string& s) { return QString::fromStdU16String(s); }

}  // namespace

std::u16string TypeDescription(const FileTypeRecord& type) {
  // The key is made of the type id, one per type of the catalogue.
  const std::u16string key = u"TypeDesc" + QString::number(type.typeId).toStdU16String();
  // An empty language text falls back to the record's own description, so a missing entry never
  // shows a blank label.
  std::u16string text = GetLangText(key);
  return text.empty() ? type.description : text;
}

CFileFormatTreeCtrl::CFileFormatTreeCtrl(QWidget* parent) : QTreeWidget(parent) {
  setHeaderHidden(true);
  setColumnCount(1);
  // The delegate is given the state role so it draws the check image from each item's data; as a
  // child of the tree it is deleted with it.
  stateImages_ = new StateImageDelegate(this, kFormatStateRole);
  setItemDelegate(stateImages_);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
}

void CFileFormatTreeCtrl::SetStateImage(QTreeWidgetItem* item, uint32_t value) {
  // The stored value is one above the state, so state 0 is stored as 1 and state 2 as 3.
  if (item != nullptr) item->setData(0, kFormatStateRole, static_cast<int>(value) + 1);
}

void CFileFormatTreeCtrl::FillTree() {
  // Items are removed before the copies are refilled, so no item keeps an index into records being
  // replaced.
  clear();
  GetFileCategories(categories_, 1);
  GetFileTypes(types_, 1);
  // Both bounds apply: ids 6..12, but never past the end of the fetched categories.
  for (uint32_t c = kFirstShownCategory; c <= kLastShownCategory && c < categories_.size(); ++c) {
    const FileCategoryRecord& category = categories_[c];
    auto* top = new QTreeWidgetItem(this, QStringList(ToQ(category.name)));
    top->setData(0, kFormatIdRole, c);
    SetStateImage(top, category.checkState);
    // Each category rescans the whole type range 36..176 and keeps only the types whose category
    // field is c.
    for (uint32_t t = kFirstShownType; t <= kLastShownType && t < types_.size(); ++t) {
      const FileTypeRecord& type = types_[t];
      if (type.category != c) continue;
      // A group whose "extension" is only its name (the camera photos) lists no extensions.
      const bool namesOnly = type.extensionList == type.extension && TypeFolderName(type) != type.extension;
      // Otherwise the label is the description, three spaces, then the extension list in
      // parentheses.
      const std::u16string text =
          namesOnly ? TypeDescription(type) : TypeDescription(type) + u"   (" + type.extensionList + u")";
      auto* child = new QTreeWidgetItem(top, QStringList(ToQ(text)));
      // The item stores t, the record index, which ToggleType later uses to find the record again.
      child->setData(0, kFormatIdRole, t);
      SetStateImage(child, type.selected);
    }
  }
}

// The result of SetFileTypeChoices is passed through unchanged.
uint32_t CFileFormatTreeCtrl::SaveToCatalogue() { return SetFileTypeChoices(categories_, types_); }

bool CFileFormatTreeCtrl::SetCategoryState(uint32_t id, uint32_t value) {
  if (id < kFirstShownCategory || id > kLastShownCategory || id >= categories_.size()) return false;
  // The copy is changed before the image, and only when the id passed the range check.
  categories_[id].checkState = value;
  SetStateImage(CategoryItem(id), value);
  return true;
}

bool CFileFormatTreeCtrl::SetTypeSelected(uint32_t id, uint32_t value) {
  if (id < kFirstShownType || id > kLastShownType || id >= types_.size()) return false;
  types_[id].selected = value;
  SetStateImage(TypeItem(id), value);
  return true;
}

bool CFileFormatTreeCtrl::ComputeCategoryState(uint32_t id, int* out) const {
  // A null out or an id outside the shown categories answers false and leaves *out untouched.
  if (out == nullptr || id < kFirstShownCategory || id > kLastShownCategory || id >= categories_.size()) return false;
  uint32_t unselected = 0, selected = 0;
  for (uint32_t typeId : categories_[id].typeIds) {
    if (typeId >= types_.size()) continue;
    // Types whose selected value is neither 0 nor 1 are counted in neither tally.
    if (types_[typeId].selected == 0) ++unselected;
    else if (types_[typeId].selected == 1) ++selected;
    // Once both kinds are seen the result is surely 2, so the scan stops. For selections {1, 0, 1}
    // it stops at the second type.
    if (unselected != 0 && selected != 0) break;
  }
  *out = unselected == 0 ? 1 : (selected != 0 ? 2 : 0);
  return true;
}

void CFileFormatTreeCtrl::ToggleCategory(uint32_t id) {
  if (id < kFirstShownCategory || id > kLastShownCategory || id >= categories_.size()) return;
  const FileCategoryRecord& category = categories_[id];
  // A partly checked category becomes fully checked.
  const uint32_t state = category.checkState == 0 || category.checkState == 2 ? 1 : 0;
  SetCategoryState(id, state);
  QTreeWidgetItem* item = CategoryItem(id);
  for (uint32_t typeId : category.typeIds)
    if (typeId < types_.size()) types_[typeId].selected = state;
  if (item != nullptr)
    for (int i = 0; i < item->childCount(); ++i) SetStateImage(item->child(i), state);
}

void CFileFormatTreeCtrl::ToggleType(uint32_t id) {
  if (id < kFirstShownType || id > kLastShownType || id >= types_.size()) return;
  const FileTypeRecord& type = types_[id];
  // Any nonzero selection counts as selected, so it flips to 0; 0 flips to 1.
  SetTypeSelected(id, type.selected != 0 ? 0 : 1);
  int state = 0;
  // A type whose category lies outside the shown range changes alone, with no category update.
  if (!ComputeCategoryState(type.category, &state)) return;
  // The category is rewritten only when its derived state differs, which avoids a needless image
  // update.
  if (categories_[type.category].checkState == static_cast<uint32_t>(state)) return;
  SetCategoryState(type.category, static_cast<uint32_t>(state));
}

QTreeWidgetItem* CFileFormatTreeCtrl::CategoryItem(uint32_t id) const {
  // A linear search of the top-level items by their stored index; null when no item has it.
  for (int i = 0; i < topLevelItemCount(); ++i)
    if (topLevelItem(i)->data(0, kFormatIdRole).toUInt() == id) return topLevelItem(i);
  return nullptr;
}

QTreeWidgetItem* CFileFormatTreeCtrl::TypeItem(uint32_t id) const {
  // Searches every category's children, as a type's item is found without knowing its category.
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* top = topLevelItem(i);
    for (int j = 0; j < top->childCount(); ++j)
      if (top->child(j)->data(0, kFormatIdRole).toUInt() == id) return top->child(j);
  }
  return nullptr;
}

QRect CFileFormatTreeCtrl::StateImageRect(const QTreeWidgetItem* item) const {
  if (item == nullptr) return {};
  const QRect r = visualItemRect(item);
  // An item that is not laid out gets an invalid rect, so no click can hit its image.
  if (!r.isValid()) return {};
  return StateImageDelegate::ImageRect(r);
}

void CFileFormatTreeCtrl::ClickStateImage(QTreeWidgetItem* item) {
  if (item == nullptr) return;
  const uint32_t id = item->data(0, kFormatIdRole).toUInt();
  // The parent test keeps a child from being taken for a category by its index; ids from neither
  // range are ignored.
  if (id >= kFirstShownCategory && id <= kLastShownCategory && item->parent() == nullptr)
    ToggleCategory(id);
  else if (id >= kFirstShownType && id <= kLastShownType)
    ToggleType(id);
}

void CFileFormatTreeCtrl::mousePressEvent(QMouseEvent* event) {
  const QPoint point = event->position().toPoint();
  QTreeWidgetItem* item = itemAt(point);
  // Only a left press inside the image toggles; every other press goes to the tree's normal
  // handling.
  if (event->button() == Qt::LeftButton && item != nullptr && StateImageRect(item).contains(point)) {
    // The check image acts; the selection stays where it was.
    ClickStateImage(item);
    event->accept();
    return;
  }
  QTreeWidget::mousePressEvent(event);
}

void CFileFormatTreeCtrl::keyPressEvent(QKeyEvent* event) {
  // Space toggles the current item's check without passing the key on to the tree.
  if (event->key() == Qt::Key_Space && currentItem() != nullptr) {
    ClickStateImage(currentItem());
    event->accept();
    return;
  }
  QTreeWidget::keyPressEvent(event);
}
