// The mix-in through which a skinned window hands its composed background to the controls on
// it (DrawParentBackground finds it on a control's parent by a run-time type test).
#pragma once

#include "Skin/DrawnText.h"

class QImage;

// The texts a skinned window draws into its composed background (its title, its OnDrawSkin art)
// are logged in the window's TextLog, cleared at each composition.
class CSkinBase : public CDrawnTextSource {
 public:
  virtual ~CSkinBase() = default;
  // The window's composed background at client size, composed first if needed; null when the
  // window has none.
  virtual const QImage* GetSkinDC() { return nullptr; }
};
