#include "common/MainThread.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace mainthread {

namespace {

// Dynamic initialisation of a static runs before main, on the thread that will run main.
const std::thread::id kMainThread = std::this_thread::get_id();

}  // namespace

bool IsMainThread() {
    return std::this_thread::get_id() == kMainThread;
}

void Fail(const std::source_location& where) {
    std::fprintf(stderr, "AssertMainThread: %s (%s:%u) ran outside the main thread\n",
                 where.function_name(), where.file_name(), unsigned(where.line()));
    std::fflush(stderr);
    std::abort();
}

}  // namespace mainthread
