// The capture stream's own main loop, as libpulse drives it: descriptors, timers on both of
// libpulse's clocks, deferred work first, and events freed from inside callbacks.

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/fd.h"
#include "platform/audio_backend_pulse.h"

namespace quarn::platform::pulse {
namespace {

using namespace std::chrono_literals;

// A pipe whose ends close when the test ends, giving the loop a descriptor that becomes readable
// on demand.
struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_end = core::UniqueFd(fds[0]);
        write_end = core::UniqueFd(fds[1]);
    }
    core::UniqueFd read_end, write_end;
};

// libpulse's own way of writing a time on its monotonic clock.
timeval monotonic_in(std::chrono::milliseconds later) {
    // Takes the target time on Clock as microseconds since its epoch.
    const auto at = std::chrono::duration_cast<std::chrono::microseconds>((Clock::now() + later).time_since_epoch());
    // Splits the total into seconds and microseconds, e.g. 3,250,000 µs becomes 3 s and 250,000
    // µs.
    timeval tv{static_cast<time_t>(at.count() / 1000000), static_cast<suseconds_t>(at.count() % 1000000)};
    // Bit 30 of tv_usec marks the time as monotonic, as the comment above describes; wall_clock_in
    // leaves it clear.
    tv.tv_usec |= suseconds_t{1} << 30;
    return tv;
}

timeval wall_clock_in(std::chrono::milliseconds later) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Adds in plain microseconds so the carry is handled: 10 s 990,000 µs plus 30 ms gives
    // 11,020,000, stored as 11 s and 20,000 µs.
    const auto at = tv.tv_sec * 1000000LL + tv.tv_usec + later.count() * 1000;
    return {static_cast<time_t>(at / 1000000), static_cast<suseconds_t>(at % 1000000)};
}

// Each callback gets back the vector passed as userdata when its event was created.
std::vector<std::string>& log_of(void* userdata) { return *static_cast<std::vector<std::string>*>(userdata); }

TEST(PulseThreadLoop, ADescriptorWakesTheLoopAndItsCallbackSeesInput) {
    ThreadLoop loop;
    pa_mainloop_api* api = loop.api();
    Pipe pipe;
    std::vector<std::string> log;
    api->io_new(api, pipe.read_end.get(), PA_IO_EVENT_INPUT,
                [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t flags, void* userdata) {
                    char byte = 0;
                    ASSERT_EQ(::read(fd, &byte, 1), 1);
                    // Records the byte read and whether the input flag was passed, so the log
                    // shows both the data and the reported event.
                    log_of(userdata).push_back(std::string("input ") + byte + ((flags & PA_IO_EVENT_INPUT) ? " in" : ""));
                },
                &log);

    const auto before = Clock::now();
    // With no ready descriptor and no timers the round still returns true, after sleeping to its
    // deadline.
    ASSERT_TRUE(loop.iterate(Clock::now() + 50ms));
    EXPECT_TRUE(log.empty());
    EXPECT_GE(Clock::now() - before, 45ms) << "nothing happened: the round waits until its deadline";

    ASSERT_EQ(::write(pipe.write_end.get(), "x", 1), 1);
    // The 5 s deadline is far beyond the test's expectations, so returning here is due to the
    // input and not the timeout.
    ASSERT_TRUE(loop.iterate(Clock::now() + 5s));
    EXPECT_EQ(log, std::vector<std::string>{"input x in"});
}

TEST(PulseThreadLoop, TimersOnEitherClockFireOnceWhenDueAndCanBeRestarted) {
    ThreadLoop loop;
    pa_mainloop_api* api = loop.api();
    std::vector<std::string> log;
    auto fired = [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) { log_of(userdata).push_back("timer"); };
    // Both timers are due 30 ms from now, one on each clock, and share one callback and log.
    const timeval monotonic = monotonic_in(30ms), wall = wall_clock_in(30ms);
    pa_time_event* on_monotonic = api->time_new(api, &monotonic, fired, &log);
    api->time_new(api, &wall, fired, &log);

    const auto before = Clock::now();
    while (log.size() < 2 && Clock::now() - before < 5s) ASSERT_TRUE(loop.iterate(Clock::now() + 5s));
    EXPECT_EQ(log.size(), 2u);
    EXPECT_GE(Clock::now() - before, 25ms);
    EXPECT_LT(Clock::now() - before, 2s) << "a timer shortens the wait for the round's deadline";

    // A full 40 ms round after both fired must add nothing.
    ASSERT_TRUE(loop.iterate(Clock::now() + 40ms));
    EXPECT_EQ(log.size(), 2u) << "a timer that fired stays quiet until restarted";

    const timeval again = monotonic_in(10ms);
    api->time_restart(on_monotonic, &again);
    ASSERT_TRUE(loop.iterate(Clock::now() + 5s));
    EXPECT_EQ(log.size(), 3u);
    // A null time disables the timer; the 20 ms round below must not fire it.
    api->time_restart(on_monotonic, nullptr);  // disabled
    ASSERT_TRUE(loop.iterate(Clock::now() + 20ms));
    EXPECT_EQ(log.size(), 3u);
}

TEST(PulseThreadLoop, DeferredWorkRunsBeforeWaitingAndOnlyWhileEnabled) {
    ThreadLoop loop;
    pa_mainloop_api* api = loop.api();
    std::vector<std::string> log;
    pa_defer_event* work = api->defer_new(
        api,
        [](pa_mainloop_api* api, pa_defer_event* event, void* userdata) {
            log_of(userdata).push_back("deferred");
            api->defer_enable(event, 0);
        },
        &log);

    const auto before = Clock::now();
    ASSERT_TRUE(loop.iterate(Clock::now() + 5s));
    EXPECT_EQ(log, std::vector<std::string>{"deferred"});
    // The round returns without sleeping toward its 5 s deadline because enabled deferred work is
    // pending.
    EXPECT_LT(Clock::now() - before, 1s) << "enabled deferred work never waits";

    // Disabled, the work does not run and the round waits out its 20 ms.
    ASSERT_TRUE(loop.iterate(Clock::now() + 20ms));
    EXPECT_EQ(log.size(), 1u);
    api->defer_enable(work, 1);
    ASSERT_TRUE(loop.iterate(Clock::now() + 5s));
    EXPECT_EQ(log.size(), 2u);
}

TEST(PulseThreadLoop, EventsFreedInsideACallbackAreSkippedAndDestroyedOnce) {
    std::vector<std::string> log;
    {
        // Declared before the loop so both descriptors stay open while the loop is destroyed.
        Pipe first, second;
        struct Pair {
            std::vector<std::string>* log;
            pa_io_event* other = nullptr;
        } pair{&log};
        ThreadLoop loop;  // goes first: its last destroy callbacks still see `pair`
        pa_mainloop_api* api = loop.api();
        auto on_input = [](pa_mainloop_api* api, pa_io_event* event, int, pa_io_event_flags_t, void* userdata) {
            auto& pair = *static_cast<Pair*>(userdata);
            pair.log->push_back("input");
            // The first one to run frees both: the other must not run in the same round.
            api->io_free(pair.other);
            api->io_free(event);
        };
        auto destroyed = [](pa_mainloop_api*, pa_io_event*, void* userdata) {
            static_cast<Pair*>(userdata)->log->push_back("destroyed");
        };
        // Both events share on_input and the same Pair, so whichever runs first can reach the
        // other through pair.other.
        pa_io_event* a = api->io_new(api, first.read_end.get(), PA_IO_EVENT_INPUT, on_input, &pair);
        pa_io_event* b = api->io_new(api, second.read_end.get(), PA_IO_EVENT_INPUT, on_input, &pair);
        api->io_set_destroy(a, destroyed);
        api->io_set_destroy(b, destroyed);
        ASSERT_EQ(::write(first.write_end.get(), "x", 1), 1);
        ASSERT_EQ(::write(second.write_end.get(), "x", 1), 1);
        // Freeing `a` from `a`'s own callback only works when the other pointer is set first.
        pair.other = b;
        // Both pipes are readable, yet only one callback runs: one "input", then one "destroyed"
        // per freed event.
        ASSERT_TRUE(loop.iterate(Clock::now() + 5s));
        EXPECT_EQ(log, (std::vector<std::string>{"input", "destroyed", "destroyed"}));

        // Events still alive when the loop goes are destroyed with it.
        api->defer_set_destroy(api->defer_new(api, [](pa_mainloop_api*, pa_defer_event*, void*) {}, nullptr),
                               [](pa_mainloop_api*, pa_defer_event*, void*) {});
        // Left alive on purpose; unlike the deferred event's silent destroy callback, this one
        // logs when the loop is destroyed.
        api->io_set_destroy(api->io_new(api, first.read_end.get(), PA_IO_EVENT_INPUT,
                                        [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void*) {}, &pair),
                            destroyed);
    }
    // The fourth "destroyed" comes from the loop's destructor at the end of the scope.
    EXPECT_EQ(log, (std::vector<std::string>{"input", "destroyed", "destroyed", "destroyed"}));
}

}  // namespace
}  // namespace quarn::platform::pulse
