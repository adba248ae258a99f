#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "store_test_support.h"

namespace quarn::local_store::testing {
namespace {

using Json = nlohmann::json;

class Concurrency : public StoreTest {};

TEST_F(Concurrency, ThreadsUpsertingDistinctIdsLoseNothing) {
    constexpr int kThreads = 6;
    constexpr int kPerThread = 15;
    std::vector<std::thread> threads;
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
    for (const auto& e : errors) EXPECT_TRUE(e.empty()) << e.front();

    auto records = list_records(paths(), "local-inspirations");
    ASSERT_TRUE(records) << records.error();
    std::vector<std::string> ids;
    for (const Json& record : *records) ids.push_back(record.at("id"));
    std::ranges::sort(ids);
    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) expected.push_back(fmt::format("{}-{}", t, i));
    std::ranges::sort(expected);
    EXPECT_EQ(ids, expected);
}

TEST_F(Concurrency, SpellingsOfOnePathShareOneLock) {
    fs::path file = index_of("local-todos");
    fs::create_directories(file.parent_path());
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
        held.unlock();
        waiter.join();
        EXPECT_TRUE(acquired);
    }
}

}  // namespace
}  // namespace quarn::local_store::testing
