// The rule "this runs on the main thread only", checked where it matters: the display
// models' writers, the server tick and the global database cores. The check is compiled in
// for debug builds and for builds with KVT_THREAD_CHECKS (every build with tests), and costs
// nothing otherwise.
#pragma once

#include <source_location>

namespace mainthread {

// True on the thread that ran the program's static initialisation, which is main's thread.
bool IsMainThread();
// Reports where the rule was broken and aborts: a wrong thread here is a race, not an error
// to carry on from.
[[noreturn]] void Fail(const std::source_location& where);

}  // namespace mainthread

#if !defined(NDEBUG) || defined(KVT_THREAD_CHECKS)
inline void AssertMainThread(const std::source_location where = std::source_location::current()) {
    if (!mainthread::IsMainThread()) mainthread::Fail(where);
}
#else
inline void AssertMainThread() {}
#endif
