#pragma once
// A named thread with a chosen stack size that the caller waits for (std::thread cannot set one).

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/result.h"

namespace quarn::host {

enum class ThreadEnd { returned, panicked };

// Runs body on a new thread named `name` with a stack of stack_bytes and waits for it. What
// escapes body is reported as a panic and ends the thread as panicked. Fails with the operating
// system's text when the thread cannot be started.
Result<ThreadEnd> run_on_thread_with_stack(std::string_view name, std::size_t stack_bytes,
                                           std::function<void()> body);

}  // namespace quarn::host
