#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "store_test_support.h"

namespace quarn::local_store::testing {
namespace {

using Json = nlohmann::json;
using std::chrono::steady_clock;

// Records big enough that a kill often lands in the middle of writing the temporary file.
std::vector<Json> generation(const std::string& tag) {
    std::vector<Json> records;
    for (int i = 0; i < 400; ++i)
        records.push_back({{"id", std::to_string(i)}, {"tag", tag}, {"text", std::string(10000, 'a' + i % 26)}});
    return records;
}

std::string collection_bytes(const std::vector<Json>& records) { return *to_pretty_json(Json(records)); }

// Rewrites the collection with new, old, new, ... and tells the parent after the first rename.
// The bytes are serialised once so that the child spends its time in the atomic write itself.
[[noreturn]] void rewrite_until_killed(const fs::path& file, const std::string& old_bytes,
                                       const std::string& new_bytes, int ready_fd) {
    constexpr int kMaxWrites = 100000;
    for (int i = 0; i < kMaxWrites; ++i) {
        if (!write_atomic(file, i % 2 == 0 ? new_bytes : old_bytes)) ::_exit(2);
        if (i == 0 && ::write(ready_fd, "r", 1) != 1) ::_exit(3);
    }
    ::_exit(0);
}

class CrashSafety : public StoreTest {};

TEST_F(CrashSafety, KilledWriterLeavesEitherTheOldOrTheNewFile) {
    constexpr int kKills = 8;
    constexpr int kReadyTimeoutMs = 20000;
    const std::vector<Json> old_records = generation("old");
    const std::vector<Json> new_records = generation("new");
    const fs::path file = index_of("local-transcriptions");
    const std::string old_bytes = collection_bytes(old_records);
    const std::string new_bytes = collection_bytes(new_records);
    auto started = steady_clock::now();
    ASSERT_TRUE(write_atomic(file, old_bytes));
    // Kill anywhere within about three writes after the first one finished.
    const auto one_write = std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - started);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay_us(0, 3 * one_write.count());

    for (int kill_round = 0; kill_round < kKills; ++kill_round) {
        SCOPED_TRACE(::testing::Message() << "kill " << kill_round);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) rewrite_until_killed(file, old_bytes, new_bytes, ready[1]);
        ::close(ready[1]);
        pollfd wait_ready{ready[0], POLLIN, 0};
        bool child_wrote = ::poll(&wait_ready, 1, kReadyTimeoutMs) == 1;
        ::close(ready[0]);
        if (child_wrote) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(child_wrote) << "the writer did not finish its first write in time";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed, status " << status;

        auto records = read_records(file);
        ASSERT_TRUE(records) << records.error();
        EXPECT_TRUE(*records == old_records || *records == new_records);
    }
}

}  // namespace
}  // namespace quarn::local_store::testing
