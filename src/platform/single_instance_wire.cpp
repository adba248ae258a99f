/*
 * Encodes and decodes the one-line JSON launch message and moves bytes over a non-blocking socket
 * within a deadline. Every read and write waits in poll through wait_for, which converts the
 * remaining time to whole milliseconds and can be cut short by an optional wake descriptor.
 * read_line buffers until a newline or the size cap.
 */
#include "platform/single_instance_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace quarn::platform::single_instance_wire {
namespace {

// Waits until fd is ready for `events`; fails on time-out or when wake_fd becomes readable.
Result<void> wait_for(int fd, short events, Clock::time_point deadline, int wake_fd) {
    for (;;) {
        // Rounded up, so a deadline 0.3 ms away still polls for 1 ms rather than spinning on a
        // zero timeout.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return fail("timed out");
        pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
        // With no wake descriptor, only fd is polled.
        int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail(last_os_error_text());
        // Wake is checked before readiness, so shutdown wins even when data is also ready.
        if (wake_fd >= 0 && fds[1].revents) return fail("stopping");
        // Zero means poll timed out early in rounding; the loop recomputes and fails once the
        // deadline is reached.
        if (ready > 0) return {};
    }
}

}  // namespace

std::string encode_launch(const LaunchRequest& request) {
    nlohmann::json message = {{"args", request.args}, {"cwd", request.cwd}};
    // Indent -1 gives compact output, and JSON escapes newlines inside strings, so the appended
    // newline is the only raw one in the line.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<LaunchRequest> decode_launch(std::string_view line) {
    auto parsed = json::parse(line);
    // Parse failures and non-object roots get the same error text.
    if (!parsed || !parsed->is_object()) return fail("not a launch message");
    const nlohmann::json& message = *parsed;
    auto args = message.find("args");
    auto cwd = message.find("cwd");
    if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string())
        return fail("not a launch message");
    LaunchRequest request;
    request.cwd = cwd->get<std::string>();
    for (const auto& arg : *args) {
        // One non-string argument rejects the whole message.
        if (!arg.is_string()) return fail("not a launch message");
        request.args.push_back(arg.get<std::string>());
    }
    return request;
}

Result<std::string> read_line(int fd, Clock::time_point deadline, int wake_fd) {
    std::string received;
    char buffer[4096];
    for (;;) {
        // Anything received after the first newline is discarded.
        if (auto end = received.find('\n'); end != std::string::npos) return received.substr(0, end);
        // Checked before the next recv, so the buffer may reach kMaxLine plus 4096 bytes, i.e.
        // 1052672, before the message is rejected.
        if (received.size() > kMaxLine) return fail("message too long");
        TRY(wait_for(fd, POLLIN, deadline, wake_fd));
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // EAGAIN after poll reported readiness just waits again.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) return fail(last_os_error_text());
        if (got == 0) return fail("closed before the end of the message");
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

Result<void> write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        TRY(wait_for(fd, POLLOUT, deadline, -1));
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the send fails with EPIPE
        // instead.
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (sent < 0) return fail(last_os_error_text());
        // A partial send advances the view, and the loop sends the rest.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

}  // namespace quarn::platform::single_instance_wire
