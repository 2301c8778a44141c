// The server's tests run with an application object, so that work carried to the main
// thread really waits for the event loop, as it does in the program.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "database/FirebirdEnv.h"

int main(int argc, char** argv) {
    PrepareFirebirdEnvironment();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
