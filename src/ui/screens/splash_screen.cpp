#include "ui/screens/splash_screen.h"

#include "ui/elements/spinner.h"
#include "ui/elements/text_label.h"
#include "ui/elements/velmor_logo.h"
#include "ui/theme/theme.h"

#include <QLabel>
#include <QVBoxLayout>

namespace velmor::ui {

SplashScreen::SplashScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("splashScreen"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(0);
    column->addStretch();

    auto* logo = new VelmorLogo(88, this);
    column->addWidget(logo, 0, Qt::AlignHCenter);
    column->addSpacing(28);

    auto* title = new TextLabel(QStringLiteral("VELMOR"), this);
    QFont font = uiFont(22, QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    title->setFont(font);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addSpacing(28);

    column->addWidget(new Spinner(22, 2.0, colors::primary, this), 0, Qt::AlignHCenter);
    column->addStretch();
}

} // namespace velmor::ui
