#pragma once
// What travels on the single-instance socket, and bounded reads and writes of it.

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/single_instance.h"

namespace quarn::platform::single_instance_wire {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kAcknowledgement = "ok";
inline constexpr std::size_t kMaxLine = 1 << 20;

// `{"args":[...],"cwd":"..."}` and a newline; bytes that are not UTF-8 are replaced.
std::string encode_launch(const LaunchRequest& request);
Result<LaunchRequest> decode_launch(std::string_view line);

// Reads up to the first newline (not included) before the deadline; fails when the peer closes
// first, the line outgrows kMaxLine, or wake_fd (when given) becomes readable.
Result<std::string> read_line(int fd, Clock::time_point deadline, int wake_fd = -1);
// Writes all of bytes before the deadline.
Result<void> write_all(int fd, std::string_view bytes, Clock::time_point deadline);

}  // namespace quarn::platform::single_instance_wire
