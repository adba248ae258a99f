/*
 * Tests that store writes are serialised. Threads and forked processes upserting distinct ids into
 * one collection lose none. lock_collection maps different spellings of one path to a single lock.
 * A lock held by another process blocks both a timed lock_collection, which then fails with a
 * timeout message, and an upsert until it is released. The helpers sort both the stored ids and
 * the expected "<writer>-<save>" ids, so the order of the saves does not matter.
 */
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "store_test_support.h"

namespace quarn::local_store::testing {
namespace {

using Json = nlohmann::json;

class Concurrency : public StoreTest {
protected:
    // The ids stored in a collection, sorted.
    std::vector<std::string> stored_ids(std::string_view collection) {
        auto records = list_records(paths(), collection);
        EXPECT_TRUE(records) << records.error();
        std::vector<std::string> ids;
        // at("id") throws on a record without an id, and a failed listing, already reported above,
        // compares as empty.
        for (const Json& record : records.value_or(std::vector<Json>{})) ids.push_back(record.at("id"));
        std::ranges::sort(ids);
        return ids;
    }

    // "<writer>-<save>" for every save of every writer, sorted.
    static std::vector<std::string> saved_ids(int writers, int saves) {
        std::vector<std::string> ids;
        for (int w = 0; w < writers; ++w)
            for (int i = 0; i < saves; ++i) ids.push_back(fmt::format("{}-{}", w, i));
        std::ranges::sort(ids);
        return ids;
    }
};

TEST_F(Concurrency, ThreadsUpsertingDistinctIdsLoseNothing) {
    constexpr int kThreads = 6;
    constexpr int kPerThread = 15;
    std::vector<std::thread> threads;
    // Each thread has its own error list, so no vector is shared between threads.
    std::vector<std::string> errors[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto result = upsert_record(paths(), "local-inspirations", {{"id", fmt::format("{}-{}", t, i)}});
                if (!result) errors[t].push_back(result.error());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The streamed message is built only when the expectation fails, that is when e is non-empty,
    // so front() is never called on an empty list.
    for (const auto& e : errors) EXPECT_TRUE(e.empty()) << e.front();
    EXPECT_EQ(stored_ids("local-inspirations"), saved_ids(kThreads, kPerThread));
}

TEST_F(Concurrency, SpellingsOfOnePathShareOneLock) {
    fs::path file = index_of("local-todos");
    fs::create_directories(file.parent_path());
    // The alias symlink and the "." segment give two other spellings of the same file.
    fs::create_directory_symlink(file.parent_path(), m_root / "alias");
    for (const fs::path& other : {m_root / "alias" / "index.json", file.parent_path() / "." / "index.json"}) {
        SCOPED_TRACE(other.string());
        auto held = lock_collection(file);
        std::atomic<bool> acquired = false;
        std::thread waiter([&] {
            auto lock = lock_collection(other);
            acquired = true;
        });
        // A separate lock would be taken at once; a shared one only after it is released.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(acquired);
        // Releasing the held lock must be what lets the waiter through.
        held->unlock();
        waiter.join();
        EXPECT_TRUE(acquired);
    }
}

// Forks a child that runs `work` and ends with its exit code, never returning into the test.
template <typename Work>
pid_t fork_child(Work&& work) {
    pid_t child = ::fork();
    // _exit ends the child without running the test framework's or the program's exit handling, so
    // the child never continues the test.
    if (child == 0) ::_exit(work());
    return child;
}

int exit_code_of(pid_t child) {
    int status = 0;
    // -1 means waitpid failed or the child did not exit normally, for example on a signal, which
    // no exit code can produce.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(Concurrency, ProcessesUpsertingDistinctIdsLoseNothing) {
    constexpr int kProcesses = 4;
    constexpr int kPerProcess = 20;
    // Records large enough that writes overlap whenever the processes are not serialised.
    const std::string padding(20000, 'x');
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(fork_child([&, p] {
            for (int i = 0; i < kPerProcess; ++i)
                if (!upsert_record(paths(), "local-todos", {{"id", fmt::format("{}-{}", p, i)}, {"pad", padding}}))
                    return 1;
            return 0;
        }));
    }
    for (pid_t child : children) EXPECT_EQ(exit_code_of(child), 0);
    EXPECT_EQ(stored_ids("local-todos"), saved_ids(kProcesses, kPerProcess));
}

TEST_F(Concurrency, ALockHeldByAnotherProcessIsWaitedForWithinABound) {
    const fs::path file = index_of("local-todos");
    ASSERT_TRUE(upsert_record(paths(), "local-todos", {{"id", "before"}}));
    // held carries the child's "lock taken" byte to the parent, and release carries the parent's
    // "let go" byte back.
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = fork_child([&] {
        auto lock = lock_collection(file);
        if (!lock || ::write(held[1], "h", 1) != 1) return 1;
        char byte;
        return ::read(release[0], &byte, 1) == 1 ? 0 : 2;
    });
    ::close(held[1]);
    ::close(release[0]);
    pollfd wait_held{held[0], POLLIN, 0};
    // Waits up to 10 s until the child certainly holds the lock before probing it.
    ASSERT_EQ(::poll(&wait_held, 1, 10000), 1);

    auto refused = lock_collection(file, std::chrono::milliseconds(100));
    ASSERT_FALSE(refused);
    // 100 ms prints as "0.1 s", and the message names the weakly canonical path.
    EXPECT_EQ(refused.error(), "Timed out after 0.1 s waiting for the lock of " + fs::weakly_canonical(file).string());

    // A save meanwhile waits for the other process instead of writing over its change.
    std::thread saver([&] { EXPECT_TRUE(upsert_record(paths(), "local-todos", {{"id", "while held"}})); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After 100 ms the saver has written nothing: only "before" is stored.
    EXPECT_EQ(read_records(file)->size(), 1u);
    ASSERT_EQ(::write(release[1], "r", 1), 1);
    saver.join();
    // The child exits 0 only after reading the release byte, with its lock given up when it
    // returns.
    EXPECT_EQ(exit_code_of(child), 0);
    EXPECT_EQ(read_records(file)->size(), 2u);
    ::close(held[0]);
    ::close(release[1]);
}

}  // namespace
}  // namespace quarn::local_store::testing
