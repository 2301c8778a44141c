// The window's tests run with the application object of the program, on the offscreen
// platform unless another one is asked for.
#include <QApplication>

#include <gtest/gtest.h>

#include "app/ExceptionSafeApplication.h"
#include "database/FirebirdEnv.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    PrepareFirebirdEnvironment();
    ExceptionSafeApplication<QApplication> app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
