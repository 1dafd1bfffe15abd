#pragma once
// The one way into the update installer from the screens: the vault screen's update
// banner ("Install") and the settings screen's "Install update" both call it.

#include "updates/update_info.h"

#include <functional>

class QWidget;

namespace velmor::ui {

// Opens the install dialog for a release over `parent` and returns at once; the
// dialog reports its own progress and failures. Empty while the program has no
// installer: the buttons that call it are then shown disabled.
using InstallUpdateHook = std::function<void(QWidget* parent, const UpdateInfo& release)>;

} // namespace velmor::ui
