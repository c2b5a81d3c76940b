// The dialog templates: for every dialog its size, style bits and caption key, and the controls
// it is made with (id, kind, place, text and whether it starts hidden). A dialog window is named
// "d<id>" and its controls "c<id>"; control ids repeat between dialogs, so look them up inside
// the dialog's window.
#pragma once

#include <QRect>
#include <QString>

#include <cstdint>
#include <vector>

#include "Skin/SkinDialog.h"

class QWidget;

enum class ControlKind {
  kButton,
  kLabel,
  kProgress,
  kPictureButton,
  kEdit,        // CSkinEdit; style ES_NUMBER takes digits only
  kCheckBox,    // CSkinCRButton, check box
  kRadio,       // CSkinCRButton, radio button; kGroupStart begins a group of exclusive radios
  kDatePicker,  // QDateEdit in the locale's long date format
  kTree,        // CFileFormatTreeCtrl
  kGroupBox,    // CSxGroupBox
  kList,        // CSkinListCtrl
  kLink,        // CHyperlinkButton
};

// Template style bits read by CreateTemplateControls (labels also take SS_* of Skin/SkinStatic.h).
constexpr uint32_t ES_NUMBER = 0x2000;
constexpr uint32_t kGroupStart = 0x00020000;  // the first radio of a group

struct ControlTemplate {
  int id = 0;
  ControlKind kind = ControlKind::kLabel;
  QRect rect;
  // Language key of the control's text and the text used when the key has none.
  QString textKey;
  QString fallback;
  bool hidden = false;
  uint32_t style = 0;
  // Other controls may lie above this one (the window places it under them).
  bool underOthers = false;
};

struct DialogLayoutTemplate {
  DialogTemplate dialog;
  std::vector<ControlTemplate> controls;
};

// Dialog template ids.
constexpr int kAboutTemplate = 100;
constexpr int kMessageTemplate = 377;
constexpr int kProgressDlgTemplate = 133;
constexpr int kScanPaneTemplate = 277;
constexpr int kSupporterTemplate = 407;
// Search, rename and deep-scan settings dialogs.
constexpr int kFileFilterTemplate = 270;
constexpr int kRenameTemplate = 284;
constexpr int kDeepScanSetTemplate = 264;
constexpr int kDeepScanNormalTemplate = 268;
constexpr int kDeepScanFileTemplate = 269;
// Recovery and saved-scan dialogs.
constexpr int kSaveParamTemplate = 175;
constexpr int kSupportSoftTemplate = 254;
constexpr int kScanSaveTemplate = 398;
constexpr int kFixSaveDataTemplate = 415;
constexpr int kShowScanStateTemplate = 149;
constexpr int kMainWindowTemplate = 102;
// The preview window and its pane.
constexpr int kPreviewTemplate = 232;
constexpr int kPreviewPaneTemplate = 328;
constexpr int kDevicePageTemplate = 131;
constexpr int kViewPaneTemplate = 132;
constexpr int kResultsPageTemplate = 278;

// The template of the dialog id; null for an unknown id.
const DialogLayoutTemplate* FindDialogTemplate(int id);
// Every template, in id order.
const std::vector<DialogLayoutTemplate>& AllDialogTemplates();

// Makes the template's controls in the window: CSkinButton for buttons, CTransparentStatic for
// labels, QProgressBar (0..100) for progress bars, CBmpButton for picture buttons, CSkinEdit for
// edits, CSkinCRButton for check boxes and radios (radios grouped from each kGroupStart radio to the
// next), QDateEdit for date pickers, CFileFormatTreeCtrl for trees, CSxGroupBox, CSkinListCtrl and
// CHyperlinkButton, named "c<id>", placed, labelled and hidden as the template says.
void CreateTemplateControls(QWidget* window, const DialogLayoutTemplate& layout);

// Names the window "d<id>" (its controls keep "c<id>").
void NameDialogWindow(QWidget* window, int id);
// The control "c<id>" among the window's descendants, null when there is none.
QWidget* FindControl(QWidget* window, int id);

// A language text, or the fallback when the language has none for the key.
QString LangTextOr(const QString& key, const QString& fallback);
