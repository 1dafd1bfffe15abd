// GoogleTest entry point that runs every test inside a Qt application object, so
// timers, network replies and coroutines have an event loop to run on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_exit.h"

#include <QStandardPaths>
#include <QtGlobal>

#ifdef VELMOR_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Application folders resolve below ~/.qttest, never the user's real data.
    QStandardPaths::setTestModeEnabled(true);
    ::testing::InitGoogleMock(&argc, argv);
    TestApplication app(argc, argv);
    TestApplication::setApplicationName(QStringLiteral("velmor-tests"));
    return velmor::test::finishTestProcess(RUN_ALL_TESTS());
}
