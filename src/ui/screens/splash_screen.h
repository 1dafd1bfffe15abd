#pragma once
// The splash screen, shown while the controller initializes: the logo, "VELMOR" and a
// spinner in one centred column. No state, no input.

#include <QWidget>

namespace velmor::ui {

class SplashScreen : public QWidget {
public:
    explicit SplashScreen(QWidget* parent = nullptr);
};

} // namespace velmor::ui
