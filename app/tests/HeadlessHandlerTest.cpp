// The headless program's last handler: an exception that escapes a handler of the event
// loop goes to errorlog.txt with the receiver's component path, and the loop goes on.
#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/ExceptionSafeApplication.h"
#include "app/ServerApplication.h"
#include "database/FirebirdEnv.h"
#include "server/tests/ServerFixture.h"

using namespace testsupport;

TEST(HeadlessHandler, EscapedExceptionsAreLoggedAndTheLoopGoesOn) {
    auto* app = dynamic_cast<ExceptionSafeApplication<QCoreApplication>*>(qApp);
    ASSERT_TRUE(app);
    ScratchFolder home;
    ServerApplication server(home.Dir(), "kvt-server.ini");
    app->OnException = [&](QObject* receiver, const std::exception* e) {
        server.HandleEscapedException(receiver, e);
    };
    QObject dm;
    dm.setObjectName("DMnonVisual");
    QTimer timer(&dm);
    timer.setObjectName("TimerServer");
    timer.setInterval(1);
    int fired = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (++fired == 1) throw std::runtime_error("first tick");
        if (fired == 2) throw 42;
    });
    timer.start();
    ASSERT_TRUE(PumpUntil([&] { return fired >= 3; }));  // the loop went on after both
    timer.stop();
    app->OnException = nullptr;
    const auto lines = Lines(ReadFile((home / "errorlog.txt").string()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" :: >TimerServer>DMnonVisual :: E: first tick"), std::string::npos);
    EXPECT_NE(lines[1].find(" :: >TimerServer>DMnonVisual :: E: "), std::string::npos);
}

int main(int argc, char** argv) {
    PrepareFirebirdEnvironment();
    ExceptionSafeApplication<QCoreApplication> app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
