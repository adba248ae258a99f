// Claiming the single instance: take the lock and listen, or hand this launch to the holder.

#include "core/fd.h"
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/single_instance_listener.h"
#include "platform/single_instance_wire.h"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using single_instance_wire::Clock;
using core::UniqueFd;

// Pause between attempts while the lock holder is not yet listening; within the 5000 ms default
// answer timeout this allows at most about 250 attempts.
constexpr auto kRetryPause = std::chrono::milliseconds(20);
// Connections that may wait unaccepted while the listener serves one peer at a time.
constexpr int kBacklog = 16;

// sun_path must also hold the terminating NUL, so a path of sizeof sun_path bytes or more is
// refused rather than truncated; on Linux that means 107 characters at most.
Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path)
        return fail(fmt::format("single-instance socket path is too long: {}", text));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

Result<UniqueFd> open_lock_file(const fs::path& path) {
    // O_NOFOLLOW refuses a symlink at the lock path, and 0600 keeps the file private. The
    // descriptor must stay open for the guard's lifetime, because closing it releases the flock.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(fmt::format("{}: {}", path.string(), last_os_error_text()));
    return fd;
}

// True when this process holds the lock now; false when another open description holds it.
Result<bool> try_lock(int fd) {
    // flock belongs to the open file description, so the kernel releases it when the holding
    // process dies, which is what makes a leftover socket detectably stale.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // LOCK_NB turns contention into EWOULDBLOCK instead of waiting; any other errno is a real
    // failure.
    if (errno == EWOULDBLOCK) return false;
    return fail(last_os_error_text());
}

Result<UniqueFd> new_socket() {
    // Non-blocking, so connect and accept never stall; waits go through poll with deadlines in the
    // wire code.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(last_os_error_text());
    return fd;
}

// Called with the lock held: whatever socket lies at the path was left by an instance that is gone.
Result<UniqueFd> listen_at(const fs::path& path) {
    auto address = TRY(socket_address(path));
    // bind fails on an existing path, so the stale socket file must be removed first; ENOENT just
    // means there was none.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("{}: {}", path.string(), last_os_error_text()));
    auto fd = TRY(new_socket());
    // chmod narrows the socket to its owner; the listener also checks each peer's uid.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), kBacklog) != 0)
        return fail(fmt::format("{}: {}", path.string(), last_os_error_text()));
    return fd;
}

// Hands `self` to the instance listening at path. False while nobody listens there yet (the holder
// may be between taking the lock and listening, or shutting down).
Result<bool> forward(const fs::path& path, const LaunchRequest& self, Clock::time_point deadline) {
    auto address = TRY(socket_address(path));
    auto fd = TRY(new_socket());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The listed errors mean no socket file, no listener or a full backlog, all reported as
        // not yet listening so the caller retries; anything else aborts.
        if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN || errno == EINPROGRESS) return false;
        return fail(last_os_error_text());
    }
    // Connect retries, the send and the reply wait share one deadline, so the whole hand-off stays
    // within answer_timeout.
    TRY(single_instance_wire::write_all(fd.get(), single_instance_wire::encode_launch(self), deadline));
    auto answer = TRY(single_instance_wire::read_line(fd.get(), deadline));
    // read_line strips the newline, so a correct answer is exactly "ok".
    if (answer != single_instance_wire::kAcknowledgement) return fail("unexpected answer");
    return true;
}

}  // namespace

LaunchRequest current_launch(int argc, char** argv) {
    LaunchRequest request;
    // argv[0] is included along with the other arguments.
    for (int i = 0; i < argc; ++i) request.args.emplace_back(argv[i]);
    std::error_code error;
    // On error current_path returns an empty path, which leaves cwd empty.
    request.cwd = fs::current_path(error).string();
    return request;
}

Result<fs::path> single_instance_dir(const Paths& paths) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative XDG_RUNTIME_DIR, or one that is not a folder, is ignored.
    if (runtime && fs::path(runtime).is_absolute()) {
        std::error_code error;
        if (fs::is_directory(runtime, error)) return fs::path(runtime);
    }
    return paths.app_data_dir();
}

Result<std::unique_ptr<SingleInstance>> claim_single_instance(const SingleInstanceOptions& options,
                                                              const LaunchRequest& self,
                                                              SecondLaunchHandler on_second_launch) {
    std::error_code error;
    // An existing folder is not an error; only a real failure sets error.
    fs::create_directories(options.dir, error);
    if (error) return fail(fmt::format("{}: {}", options.dir.string(), os_error_text(error)));
    fs::path socket_path = options.dir / (options.name + ".sock");
    fs::path lock_path = options.dir / (options.name + ".lock");
    auto lock = TRY(open_lock_file(lock_path));

    // Fixed once before the loop, so retries do not extend the total wait.
    auto deadline = Clock::now() + options.answer_timeout;
    for (;;) {
        // The lock is retried on each pass, so if the holder exits meanwhile, this launch becomes
        // the first instance instead of forwarding.
        if (TRY(try_lock(lock.get()))) {
            auto listener = TRY(listen_at(socket_path));
            return start_listening(std::move(lock), std::move(listener), socket_path, options.peer_timeout,
                                   std::move(on_second_launch));
        }
        // False means nobody is listening and the loop retries; an error is a transport or
        // protocol failure and aborts at once.
        auto forwarded = forward(socket_path, self, deadline);
        if (!forwarded) return fail(fmt::format("the running instance did not take this launch: {}", forwarded.error()));
        // A null guard tells the caller that the running instance took this launch.
        if (*forwarded) return nullptr;
        if (Clock::now() >= deadline)
            return fail(fmt::format("the running instance did not take this launch: nobody listens at {}",
                                    socket_path.string()));
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace quarn::platform
