#pragma once
// Bounded waiting for something another thread or process brings about.

#include <chrono>
#include <thread>

namespace quarn::testing {

// Asks `condition` every few milliseconds until it holds or `limit` has passed; its last answer.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace quarn::testing
