/*
 * Tests OS thread names, the reports made when a named thread ends on an exception, and must().
 * While it lives, CapturedPanics installs a panic handler that collects reports under a mutex, and
 * it removes the handler on destruction so later tests are not affected. Each spawned thread is
 * joined before the reports are read, so every report is already recorded.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <mutex>
#include <vector>

#include "core/result.h"
#include "core/thread.h"

namespace quarn::core {
namespace {

struct CapturedPanics {
    std::mutex mutex;
    std::vector<PanicReport> reports;
    CapturedPanics() {
        set_panic_handler([this](const PanicReport& r) {
            std::lock_guard lock(mutex);
            reports.push_back(r);
        });
    }
    ~CapturedPanics() { set_panic_handler(nullptr); }
};

TEST(NamedThread, NameIsCutToFifteenBytes) {
    // The name is cut to its first 15 bytes: "quarn-capture-system" has 20 bytes and becomes
    // "quarn-capture-s". Linux thread names hold 15 bytes plus a NUL.
    EXPECT_EQ(os_thread_name("quarn-capture-system"), "quarn-capture-s");
    EXPECT_EQ(os_thread_name("meeting-detector"), "meeting-detecto");
    EXPECT_EQ(os_thread_name("short"), "short");

    std::string seen;
    spawn_named_thread("quarn-capture-system", [&] {
        char name[32] = {};
        // Reads the name back from inside the new thread, so the check covers the name actually
        // set on the OS thread.
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen = name;
    }).join();
    EXPECT_EQ(seen, "quarn-capture-s");
}

TEST(NamedThread, EscapingExceptionsEndOnlyThatThreadAndAreReported) {
    CapturedPanics panics;
    // A panic, a standard exception and a thrown int each end only their own thread with one
    // report, in join order. A payload that is not a string gets a fixed message.
    spawn_named_thread("t1", [] { panic("boom"); }).join();
    spawn_named_thread("t2", [] { throw std::runtime_error("runtime"); }).join();
    spawn_named_thread("t3", [] { throw 42; }).join();

    ASSERT_EQ(panics.reports.size(), 3u);
    EXPECT_EQ(panics.reports[0].message, "boom");
    EXPECT_NE(panics.reports[0].location.find("thread_test.cpp:"), std::string::npos);
    EXPECT_EQ(panics.reports[1].message, "runtime");
    EXPECT_EQ(panics.reports[2].message, "non-string panic payload");
}

TEST(Must, GivesTheValueAndPanicsAtTheCallerOnAFailure) {
    EXPECT_EQ(must(Result<int>(7)), 7);

    // The +2 is the line of the must() call below, so the panic must record where must() was
    // called, not a place inside must().
    const auto line = std::source_location::current().line() + 2;
    try {
        must(Result<int>(fail("fixed text did not parse")));
        FAIL() << "must() returned";
    } catch (const Panic& escaped) {
        EXPECT_STREQ(escaped.what(), "fixed text did not parse");
        EXPECT_EQ(escaped.where().line(), line);
        EXPECT_NE(std::string(escaped.where().file_name()).find("thread_test.cpp"), std::string::npos);
    }
}

}  // namespace
}  // namespace quarn::core
