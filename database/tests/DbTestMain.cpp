#include <gtest/gtest.h>

#include "database/FirebirdEnv.h"

int main(int argc, char** argv) {
    // Before any client-library call: the library reads its root once.
    PrepareFirebirdEnvironment();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
