// The mix-in through which a skinned window hands its composed background to the controls on
// it (DrawParentBackground finds it on a control's parent by a run-time type test).
#pragma once

class QImage;

class CSkinBase {
 public:
  virtual ~CSkinBase() = default;
  // The window's composed background at client size, composed first if needed; null when the
  // window has none.
  virtual const QImage* GetSkinDC() { return nullptr; }
};
