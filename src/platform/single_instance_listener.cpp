// The first instance's side: accept one later launch at a time, each bounded by the peer time-out.

#include "core/fd.h"
#include "platform/single_instance_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <source_location>
#include <system_error>
#include <thread>

#include "core/thread.h"
#include "logging/logging.h"

namespace quarn::platform {

using single_instance_wire::Clock;
using core::UniqueFd;

// Shared by the guard and the listener thread; it is held through a unique_ptr, so its address
// stays fixed for the thread that captured it.
struct SingleInstance::State {
    UniqueFd lock;
    UniqueFd listener;
    UniqueFd wake;  // an eventfd: readable once the guard stops
    std::filesystem::path socket_path;
    std::chrono::milliseconds peer_timeout;
    SecondLaunchHandler on_second_launch;
    std::thread thread;
};

namespace {

// Checks through SO_PEERCRED that the peer runs as the same user, then reads, decodes and
// acknowledges one line under a single peer_timeout deadline; the wake descriptor lets shutdown
// cut the read short.
Result<LaunchRequest> receive(int peer, const SingleInstance::State& state) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return fail(last_os_error_text());
    if (credentials.uid != ::getuid()) return fail("peer belongs to another user");
    auto deadline = Clock::now() + state.peer_timeout;
    auto line = TRY(single_instance_wire::read_line(peer, deadline, state.wake.get()));
    auto request = TRY(single_instance_wire::decode_launch(line));
    // The acknowledgement goes out only after a successful decode, so a later launch exits only
    // when its request was understood.
    TRY(single_instance_wire::write_all(peer, std::string(single_instance_wire::kAcknowledgement) + "\n", deadline));
    return request;
}

// Runs on the listener thread until the wake eventfd fires or poll fails. Peers are served one at
// a time, so a slow peer delays the next by up to its deadline.
void serve(SingleInstance::State& state) {
    for (;;) {
        pollfd fds[2] = {{state.listener.get(), POLLIN, 0}, {state.wake.get(), POLLIN, 0}};
        // Idle until a launch arrives or the guard stops; the wake descriptor bounds this wait.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            logging::error("single_instance", "listener stopped: {}", last_os_error_text());
            return;
        }
        // Checked before accepting, so a stop wins over a pending connection.
        if (fds[1].revents) return;
        UniqueFd peer(::accept4(state.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        // A failed accept, e.g. EAGAIN when the peer already left, is skipped.
        if (!peer) continue;
        auto request = receive(peer.get(), state);
        // The peer is closed before the handler runs, so the later launch is released without
        // waiting on the handler.
        peer = UniqueFd();
        if (!request) {
            logging::warn("single_instance", "dropped a launch message: {}", request.error());
            continue;
        }
        // Only requests that were decoded and acknowledged reach the handler.
        core::run_guarded([&] { state.on_second_launch(std::move(*request)); }, std::source_location::current());
    }
}

}  // namespace

SingleInstance::SingleInstance(std::unique_ptr<State> state) : m_state(std::move(state)) {}

// The thread is woken and joined first so it no longer touches the state; only then are the socket
// and descriptors torn down.
SingleInstance::~SingleInstance() {
    std::uint64_t one = 1;
    // An eventfd write fails only on counter overflow, which one write cannot reach.
    [[maybe_unused]] ssize_t written = ::write(m_state->wake.get(), &one, sizeof one);
    if (m_state->thread.joinable()) m_state->thread.join();
    // The lock is still ours here, so the socket we remove cannot be a newer instance's.
    std::error_code ignored;
    std::filesystem::remove(m_state->socket_path, ignored);
    // The listener closes before the lock, so a newer instance that takes the lock never finds
    // this listener still open.
    m_state->listener = UniqueFd();
    m_state->lock = UniqueFd();
}

const std::filesystem::path& SingleInstance::socket_path() const { return m_state->socket_path; }

Result<std::unique_ptr<SingleInstance>> start_listening(UniqueFd lock, UniqueFd listener,
                                                        std::filesystem::path socket_path,
                                                        std::chrono::milliseconds peer_timeout,
                                                        SecondLaunchHandler on_second_launch) {
    // Both serve's poll and read_line watch this descriptor; the destructor's write of 1 makes it
    // readable.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return fail(last_os_error_text());
    auto state = std::make_unique<SingleInstance::State>(SingleInstance::State{
        .lock = std::move(lock),
        .listener = std::move(listener),
        .wake = std::move(wake),
        .socket_path = std::move(socket_path),
        .peer_timeout = peer_timeout,
        .on_second_launch = std::move(on_second_launch),
        .thread = {},
    });
    // The thread keeps a raw pointer; the State stays at this address when ownership moves to
    // SingleInstance, and the destructor joins before freeing it.
    auto* raw = state.get();
    // If the thread cannot start, the socket file is removed here and the descriptors are released
    // along with state.
    try {
        state->thread = core::spawn_named_thread("single-instance", [raw] { serve(*raw); });
    } catch (const std::system_error& error) {
        std::error_code ignored;
        std::filesystem::remove(state->socket_path, ignored);
        return fail(os_error_text(error.code()));
    }
    return std::make_unique<SingleInstance>(std::move(state));
}

}  // namespace quarn::platform
