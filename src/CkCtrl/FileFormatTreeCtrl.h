// The tree of the deep scan's file-type page: the categories of the type catalogue with their file
// types below, each with a three-state check image. It edits private copies of the catalogue's
// category and type records and writes them back only when the settings are confirmed, so a
// cancelled page leaves the catalogue as it was.
#pragma once

#include <QTreeWidget>

#include <cstdint>
#include <string>
#include <vector>

#include "FoundFiles/FileTypeCatalogue.h"

// The description a view shows for a type: the language text "TypeDesc<id>" when the language
// file has one, else the catalogue's fixed text.
std::u16string TypeDescription(const FileTypeRecord& type);

class StateImageDelegate;

class CFileFormatTreeCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  static constexpr uint32_t kFirstShownCategory = 6;
  static constexpr uint32_t kLastShownCategory = 12;
  static constexpr uint32_t kFirstShownType = 36;
  static constexpr uint32_t kLastShownType = 176;

  explicit CFileFormatTreeCtrl(QWidget* parent = nullptr);

  // Copies the catalogue's records and shows categories 6..12 with their types 36..176.
  void FillTree();
  // Writes the copies back into the catalogue; the number of type records (0 when refused).
  uint32_t SaveToCatalogue();

  // Record accessors: a record of the copy and its item's state image; ids outside the shown
  // ranges answer false and change nothing.
  bool SetCategoryState(uint32_t id, uint32_t value);
  bool SetTypeSelected(uint32_t id, uint32_t value);
  bool ComputeCategoryState(uint32_t id, int* out) const;

  // The check-image click of a category or a type.
  void ToggleCategory(uint32_t id);
  void ToggleType(uint32_t id);

  // The rectangle where the item's check image is drawn (and clicked), in viewport coordinates.
  QRect StateImageRect(const QTreeWidgetItem* item) const;
  QTreeWidgetItem* CategoryItem(uint32_t id) const;
  QTreeWidgetItem* TypeItem(uint32_t id) const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void SetStateImage(QTreeWidgetItem* item, uint32_t value);
  // The check-image action for the item (category or type by its data).
  void ClickStateImage(QTreeWidgetItem* item);

  std::vector<FileCategoryRecord> categories_;
  std::vector<FileTypeRecord> types_;
  StateImageDelegate* stateImages_;  // child
};
