// Two launches of Quarn against one folder: in one process, from a forked process, after a crashed
// first instance, and with peers that send garbage or never finish.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/fd.h"
#include "platform/single_instance.h"
#include "platform/single_instance_wire.h"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound for every wait in these tests, so a broken listener fails a test instead of hanging
// it.
constexpr auto kPatience = 10s;

// What the first instance was handed, waited for with a bound.
class Received {
public:
    // Requests may arrive while the test thread waits, so each push happens under the mutex and
    // wakes every waiter.
    SecondLaunchHandler handler() {
        return [this](LaunchRequest request) {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(std::move(request));
            m_changed.notify_all();
        };
    }
    std::optional<LaunchRequest> wait_for(std::size_t index) {
        std::unique_lock lock(m_mutex);
        // Waits up to kPatience for the request at index; returns none on timeout and otherwise a
        // copy, so later pushes do not disturb it.
        if (!m_changed.wait_for(lock, kPatience, [&] { return m_requests.size() > index; })) return std::nullopt;
        return m_requests[index];
    }
    std::size_t count() {
        std::lock_guard lock(m_mutex);
        return m_requests.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<LaunchRequest> m_requests;
};

// A raw client of the socket, for peers that do not follow the protocol.
class RawPeer {
public:
    // A failed connect is only recorded; tests check connected() before sending.
    explicit RawPeer(const fs::path& socket_path) : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than sun_path, and the zeroed address keeps the path
        // terminated.
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        m_connected = ::connect(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    bool connected() const { return m_connected; }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns writing to a peer that has closed into an error instead of a
            // SIGPIPE that would kill the test.
            ssize_t sent = ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;  // the listener may already have dropped us
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
    // Everything the listener sends until it closes; none when it stays open past the bound.
    std::optional<std::string> read_until_closed() {
        std::string received;
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{m_fd.get(), POLLIN, 0};
            // A poll timeout, a poll error or a spent deadline all count as staying open.
            if (left <= 0ms || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[256];
            ssize_t got = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
            // A zero-byte read means the listener closed, so everything gathered is returned,
            // possibly empty; an error ends the read the same way.
            if (got <= 0) return received;
            received.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    core::UniqueFd m_fd;
    bool m_connected = false;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so pattern holds the new folder's name afterwards.
        std::string pattern = (fs::temp_directory_path() / "quarn-si-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // The socket folder is a subfolder that does not yet exist; the peer timeout can be shortened
    // per test, and the answer wait is always kPatience.
    SingleInstanceOptions options(std::chrono::milliseconds peer_timeout = 2s) const {
        return {.dir = m_dir / "run", .peer_timeout = peer_timeout, .answer_timeout = kPatience};
    }
    // Where the first instance is expected to put its socket, checked against socket_path() of the
    // guard.
    fs::path socket_path() const { return m_dir / "run" / "com.quarn.vellumkit.sock"; }

    // Success holds a non-null guard for the first instance; a null guard would mean the launch
    // was forwarded instead.
    std::unique_ptr<SingleInstance> claim_first(Received& received, std::chrono::milliseconds peer_timeout = 2s) {
        auto claimed = claim_single_instance(options(peer_timeout), {{"quarn"}, "/"}, received.handler());
        EXPECT_TRUE(claimed.has_value()) << claimed.error();
        EXPECT_TRUE(claimed && *claimed) << "not the first instance";
        return claimed ? std::move(*claimed) : nullptr;
    }

    // A later launch in this process: true when the first instance acknowledged it.
    bool launch_again(const LaunchRequest& self) {
        // A later launch must never start its own listener, so this handler fails the test if it
        // is ever called.
        auto claimed = claim_single_instance(options(), self, [](LaunchRequest) { ADD_FAILURE() << "second listener"; });
        EXPECT_TRUE(claimed.has_value()) << claimed.error();
        // A null guard without an error means the launch was handed over and acknowledged.
        return claimed.has_value() && *claimed == nullptr;
    }

    // The child's exit code; -1 when it was killed or had to be.
    static int wait_child(pid_t child) {
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        int status = 0;
        // Polls without blocking every 10 ms; after kPatience the child is killed and reaped so no
        // zombie is left.
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        // Death by a signal gives -1, like a child the loop had to kill.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path m_dir;
};

TEST_F(SingleInstanceTest, LaterLaunchIsHandedToTheFirst) {
    Received received;
    auto first = claim_first(received);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->socket_path(), socket_path());
    // The socket is readable and writable by its owner only.
    EXPECT_EQ(fs::status(socket_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // One arg contains a byte that is not valid UTF-8; it arrives with that byte replaced by a
    // three-byte sequence, while the valid multibyte arg passes unchanged.
    LaunchRequest self{{"quarn", "--flag", "caf\xc3\xa9", "bad \xff byte"}, "/home/someone/notes"};
    ASSERT_TRUE(launch_again(self));
    auto got = received.wait_for(0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args, (std::vector<std::string>{"quarn", "--flag", "caf\xc3\xa9", "bad \xef\xbf\xbd byte"}));
    EXPECT_EQ(got->cwd, "/home/someone/notes");

    // A second forward checks that the listener keeps serving after the first one.
    ASSERT_TRUE(launch_again({{"quarn"}, "/tmp"}));
    ASSERT_TRUE(received.wait_for(1).has_value());
}

TEST_F(SingleInstanceTest, ForkedLaunchExitsZeroAfterTheAcknowledgement) {
    // The child waits on this pipe so it launches only after the parent holds the instance.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // Forked before any thread of ours exists, so the child may allocate freely.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        pollfd ready{go[0], POLLIN, 0};
        char byte = 0;
        // Without the go signal within 10 s the child gives up with exit code 3.
        if (::poll(&ready, 1, 10000) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(3);
        // Exit codes: 2 for an error, 1 if the child became the first instance, 0 if it was
        // forwarded and acknowledged.
        auto claimed = claim_single_instance(options(), {{"quarn", "from-child"}, "/child"}, [](LaunchRequest) {});
        ::_exit(!claimed ? 2 : *claimed ? 1 : 0);
    }
    ::close(go[0]);
    Received received;
    auto first = claim_first(received);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    // Exit 0 means the child saw the acknowledgement before the handler's request was checked
    // below.
    EXPECT_EQ(wait_child(child), 0);
    auto got = received.wait_for(0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args, (std::vector<std::string>{"quarn", "from-child"}));
    EXPECT_EQ(got->cwd, "/child");
}

TEST_F(SingleInstanceTest, SocketOfACrashedInstanceIsReclaimed) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto claimed = claim_single_instance(options(), {{"quarn"}, "/"}, [](LaunchRequest) {});
        // The child writes only after it became the first instance, so the parent kills a real
        // holder.
        if (!claimed || !*claimed || ::write(ready[1], "r", 1) != 1) ::_exit(1);
        ::pause();  // until killed, leaving the socket behind
        ::_exit(0);
    }
    ::close(ready[1]);
    pollfd wait_ready{ready[0], POLLIN, 0};
    char byte = 0;
    ASSERT_EQ(::poll(&wait_ready, 1, 10000), 1);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    EXPECT_EQ(wait_child(child), -1);
    ASSERT_TRUE(fs::is_socket(socket_path()));

    Received received;
    // Claiming must succeed over the stale socket, and forwarding to the new holder must work.
    auto first = claim_first(received);
    ASSERT_TRUE(first);
    ASSERT_TRUE(launch_again({{"quarn", "after-crash"}, "/"}));
    auto got = received.wait_for(0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args.back(), "after-crash");
}

TEST_F(SingleInstanceTest, LeftoverSocketFileWithoutListenerIsReclaimed) {
    fs::create_directories(m_dir / "run");
    {
        // Bound but never listening, then closed at the end of the block: a socket file nothing
        // answers on.
        core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    Received received;
    auto first = claim_first(received);
    ASSERT_TRUE(first);
    EXPECT_TRUE(launch_again({{"quarn"}, "/"}));
}

TEST_F(SingleInstanceTest, BadPeersAreDroppedAndTheListenerGoesOn) {
    Received received;
    // A 300 ms peer timeout lets the unfinished and silent peers below be dropped quickly.
    auto first = claim_first(received, 300ms);
    ASSERT_TRUE(first);
    // Each message is malformed, incomplete, empty or longer than the wire's line limit, and each
    // must be closed with no answer.
    const std::vector<std::string> messages = {
        "not json\n",
        "{\"args\":\"quarn\",\"cwd\":\"/\"}\n",
        "{\"args\":[\"quarn\",7],\"cwd\":\"/\"}\n",
        "{\"args\":[\"quarn\"]}\n",
        "[]\n",
        "{\"args\":[\"quarn\"],\"cwd\":\"/\"",  // never finished
        "",                                   // silent
        std::string(single_instance_wire::kMaxLine + 10, 'x'),
    };
    for (const auto& message : messages) {
        RawPeer peer(socket_path());
        ASSERT_TRUE(peer.connected());
        peer.send(message);
        auto answer = peer.read_until_closed();
        ASSERT_TRUE(answer.has_value()) << "not dropped: " << message.substr(0, 40);
        EXPECT_EQ(*answer, "") << message.substr(0, 40);
    }
    // None of the bad peers reached the handler.
    EXPECT_EQ(received.count(), 0u);

    RawPeer good(socket_path());
    good.send("{\"args\":[\"quarn\",\"good\"],\"cwd\":\"/\"}\n");
    // A well-formed line is answered with "ok\n" before the listener closes.
    EXPECT_EQ(good.read_until_closed(), "ok\n");
    auto got = received.wait_for(0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args.back(), "good");
}

TEST_F(SingleInstanceTest, HandlerThatThrowsDoesNotStopTheListener) {
    std::atomic<int> calls{0};
    auto first = claim_single_instance(options(), {{"quarn"}, "/"}, [&](LaunchRequest) {
        // Only the first call throws; a second call proves the listener survived it.
        if (calls++ == 0) throw std::runtime_error("handler failed");
    });
    ASSERT_TRUE(first.has_value() && *first);
    // Both launches are acknowledged, including the one whose handler call threw.
    EXPECT_TRUE(launch_again({{"quarn"}, "/"}));
    EXPECT_TRUE(launch_again({{"quarn"}, "/"}));
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (calls < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls, 2);
}

TEST_F(SingleInstanceTest, ReleasingTheGuardRemovesTheSocketAndFreesTheLock) {
    Received received;
    // A one-hour peer timeout would make the reset below hang if shutdown waited for the slow
    // peer.
    auto first = claim_first(received, std::chrono::hours(1));
    ASSERT_TRUE(first);
    // A peer in the middle of its message must not hold the shutdown up for its time-out.
    RawPeer slow(socket_path());
    ASSERT_TRUE(slow.connected());
    slow.send("{\"args\":");
    // Releasing the guard must close the half-finished peer and remove the socket file.
    first.reset();
    EXPECT_FALSE(fs::exists(socket_path()));

    Received again;
    // A new claim succeeds only if the release also freed the lock.
    auto next = claim_first(again);
    ASSERT_TRUE(next);
}

TEST_F(SingleInstanceTest, UnreachableHolderIsAnErrorNotAForward) {
    // Someone holds the lock but never listens.
    fs::create_directories(m_dir / "run");
    // The holder keeps its lock while its socket file is removed, so nothing can connect to it.
    auto holder = claim_single_instance(options(), {{"quarn"}, "/"}, [](LaunchRequest) {});
    ASSERT_TRUE(holder.has_value() && *holder);
    fs::remove(socket_path());
    auto opts = options();
    opts.answer_timeout = 200ms;
    // With a 200 ms answer wait, the lock is taken but nobody answers: neither first instance nor
    // forward.
    auto claimed = claim_single_instance(opts, {{"quarn"}, "/"}, [](LaunchRequest) {});
    ASSERT_FALSE(claimed.has_value());
    EXPECT_TRUE(claimed.error().starts_with("the running instance did not take this launch: ")) << claimed.error();
}

TEST(SingleInstanceDir, RuntimeFolderElseDataFolder) {
    auto paths = make_fixed_paths("/fixed-root");
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // The variable may be unset, so absence is saved and restored separately from its value.
    std::optional<std::string> original = saved ? std::optional<std::string>(saved) : std::nullopt;

    ::setenv("XDG_RUNTIME_DIR", fs::temp_directory_path().c_str(), 1);
    // An existing absolute folder is used as is.
    EXPECT_EQ(single_instance_dir(*paths), fs::temp_directory_path());
    // An empty value, a relative path and a missing folder all fall back to the data folder.
    for (const char* unusable : {"", "relative/run", "/no/such/folder/quarn"}) {
        ::setenv("XDG_RUNTIME_DIR", unusable, 1);
        EXPECT_EQ(single_instance_dir(*paths), paths->app_data_dir()) << unusable;
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(single_instance_dir(*paths), paths->app_data_dir());

    // Only a variable that existed is restored; an unset one stays unset from the line above.
    if (original) ::setenv("XDG_RUNTIME_DIR", original->c_str(), 1);
}

TEST(SingleInstanceWire, LaunchMessageRoundTrips) {
    // The args hold quotes and a newline, so encoding must escape both to keep the message on one
    // line.
    LaunchRequest request{{"quarn", "a \"quoted\" arg", "line\nbreak"}, "/with space"};
    auto line = single_instance_wire::encode_launch(request);
    ASSERT_TRUE(line.ends_with("\n"));
    // The only newline is the terminator, so the newline inside an arg was escaped.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // Decoding takes the line without its terminating newline.
    auto decoded = single_instance_wire::decode_launch(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->args, request.args);
    EXPECT_EQ(decoded->cwd, request.cwd);
}

}  // namespace
}  // namespace quarn::platform
