/*
 * Checks run_on_thread_with_stack from the outside. The body reads its own stack size and thread
 * name through pthread calls. A panic inside the body is seen both by the installed panic handler
 * and as the panicked end. A stack size the system rejects comes back as an error text instead of
 * a ThreadEnd.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include "core/thread.h"
#include "host/stack_thread.h"

namespace quarn::host {
namespace {

TEST(StackThread, RunsTheBodyWithTheRequestedStackAndName) {
    std::size_t stack = 0;
    char name[16] = {};
    auto end = run_on_thread_with_stack("quarn-context-creation", 8 * 1024 * 1024, [&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        pthread_getname_np(pthread_self(), name, sizeof name);
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ThreadEnd::returned);
    // Checked as at least, since the stack size the thread reports may be larger than the one
    // requested.
    EXPECT_GE(stack, 8u * 1024 * 1024);
    // The name is cut to its first 15 characters, because the 16-byte buffer also holds the
    // terminator.
    EXPECT_STREQ(name, "quarn-context-c");
}

TEST(StackThread, ReportsAPanicInTheBody) {
    std::vector<core::PanicReport> reports;
    core::set_panic_handler([&](const core::PanicReport& r) { reports.push_back(r); });
    auto end = run_on_thread_with_stack("ctx", 8 * 1024 * 1024, [] { core::panic("context broke"); });
    // The handler is cleared before any assertion can end the test, because it holds a reference
    // to the local reports vector.
    core::set_panic_handler(nullptr);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ThreadEnd::panicked);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "context broke");
}

TEST(StackThread, FailsWithTheSystemTextForAnImpossibleStack) {
    // A one-byte stack is refused when the thread is created, so no body runs.
    auto end = run_on_thread_with_stack("ctx", 1, [] {});
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), "Invalid argument (os error 22)");
}

}  // namespace
}  // namespace quarn::host
