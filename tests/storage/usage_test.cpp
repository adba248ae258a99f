/*
 * Tests storage_usage, which reports seven categories in a fixed order with their byte counts,
 * plus a total and the free space. Files are summed under each category's folders without
 * following symlinks. Vault media count both under their own category and under "vault", and an
 * unreadable vault configuration zeroes the vault-derived categories. The file also tests
 * category_folders, which maps ids to the folders that usage and clearing work on, and
 * list_log_files, which picks only the product's log files lying directly in the log folder,
 * newest first.
 */
#include <nlohmann/json.hpp>

#include "storage/storage_test_support.h"

namespace quarn::storage::testing {
namespace {

// Keys each category's byte count by its id so comparisons do not depend on the listed order.
std::map<std::string, std::uint64_t> bytes_by_category(const nlohmann::json& usage) {
    std::map<std::string, std::uint64_t> bytes;
    for (const auto& c : usage["categories"]) bytes[c["id"].get<std::string>()] = c["bytes"].get<std::uint64_t>();
    return bytes;
}

TEST_F(StorageTest, UsageWithNothingStoredCountsZeroAndReportsFreeSpace) {
    nlohmann::json usage = storage_usage(paths());
    std::vector<std::string> ids;
    for (const auto& c : usage["categories"]) ids.push_back(c["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"stt", "inspirations", "recovery", "transcriptions", "vault", "reports",
                                             "logs"}));
    for (const auto& c : usage["categories"]) EXPECT_EQ(c["bytes"], 0u) << c["id"];
    EXPECT_EQ(usage["totalBytes"], 0u);
    // Free space depends on the disk, so only its type is checked.
    EXPECT_TRUE(usage["freeBytes"].is_number_unsigned());
}

TEST_F(StorageTest, UsageAnswersItsMembersInTheirListedOrder) {
    auto usage = storage_usage(paths());
    std::vector<std::string> keys;
    for (const auto& [key, value] : usage.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"categories", "freeBytes", "totalBytes"}));
    // id prints before bytes, which is not alphabetical, so the result keeps the order its members
    // were added in.
    EXPECT_EQ(usage["categories"][0].dump(), R"({"id":"stt","bytes":0})");
}

TEST_F(StorageTest, UsageSumsEachCategorysFolders) {
    write_bytes(data_dir() / "local-asr-models" / "m" / "weights.bin", std::string(100, 'x'));
    write_bytes(data_dir() / "stt-runtimes" / "r", std::string(20, 'x'));
    write_bytes(data_dir() / "mlx-venv" / "a" / "b" / "c", std::string(3, 'x'));
    write_bytes(data_dir() / "inspirations" / "i1" / "audio.wav", std::string(50, 'x'));
    write_bytes(data_dir() / "live-translations" / "recovery" / "s1" / "mic.wav", std::string(7, 'x'));
    write_bytes(data_dir() / "recordings" / "card" / "c.wav", std::string(1000, 'x'));  // no category
    write_bytes(data_dir() / "local-transcriptions" / "index.json", std::string(11, 'x'));
    write_bytes(data_dir() / "audio-edits" / "e.wav", std::string(13, 'x'));
    write_bytes(data_dir() / "reports" / "report-1" / "report.md", std::string(17, 'x'));
    write_bytes(log_dir() / "quarn-2025-01-01.log", std::string(30, 'x'));
    write_bytes(log_dir() / "Quarn-old.LOG", std::string(5, 'x'));  // only pruning ignores case
    write_bytes(log_dir() / "other.log", std::string(900, 'x'));
    write_bytes(log_dir() / "sub" / "quarn-x.log", std::string(900, 'x'));
    fs::create_symlink(data_dir() / "recordings", data_dir() / "reports" / "link");  // not followed

    nlohmann::json usage = storage_usage(paths());
    // stt is 100 + 20 + 3 = 123 from its three folders; transcriptions is 11 + 13 = 24; logs is
    // 30, because Quarn-old.LOG, other.log and sub/ do not count. The 1000 recorded bytes belong
    // to no category, and the link under reports is not followed, so reports stays at 17.
    std::map<std::string, std::uint64_t> expected = {{"stt", 123},          {"inspirations", 50}, {"recovery", 7},
                                                     {"transcriptions", 24}, {"vault", 0},         {"reports", 17},
                                                     {"logs", 30}};
    EXPECT_EQ(bytes_by_category(usage), expected);
    // 123 + 50 + 7 + 24 + 0 + 17 + 30 = 251.
    EXPECT_EQ(usage["totalBytes"], 251u);
}

TEST_F(StorageTest, UsageInTheVaultCountsMediaUnderBothTheirCategoryAndTheVault) {
    enable_vault();
    write_bytes(vault_dir() / "Inspirations" / "i1" / "a.wav", std::string(10, 'x'));
    write_bytes(vault_dir() / "Recordings" / "s1" / "mic.wav", std::string(20, 'x'));
    write_bytes(vault_dir() / "Recordings" / "Card" / "c.wav", std::string(40, 'x'));
    write_bytes(vault_dir() / "Transcriptions" / "e.wav", std::string(80, 'x'));
    write_bytes(vault_dir() / "Notes" / "n.md", std::string(1, 'x'));

    nlohmann::json usage = storage_usage(paths());
    auto bytes = bytes_by_category(usage);
    EXPECT_EQ(bytes["inspirations"], 10u);
    // Both Recordings subfolders count as recovery: 20 + 40 = 60.
    EXPECT_EQ(bytes["recovery"], 60u);
    EXPECT_EQ(bytes["transcriptions"], 80u);
    // The vault counts every file under its folder, notes included: 10 + 20 + 40 + 80 + 1 = 151.
    EXPECT_EQ(bytes["vault"], 151u);
    // 10 + 60 + 80 + 151 = 301, so media inside the vault are counted twice in the total.
    EXPECT_EQ(usage["totalBytes"], 301u);
}

TEST_F(StorageTest, UnreadableConfigurationCountsItsCategoriesZero) {
    write_bytes(data_dir() / "inspirations" / "a", "xx");
    write_bytes(data_dir() / "reports" / "r", "xxx");
    // A folder where config.json should be makes the configuration unreadable; inspirations then
    // reads 0 despite its 2 data bytes, while reports does not depend on it.
    fs::create_directories(data_dir() / "local-vault" / "config.json");
    auto bytes = bytes_by_category(storage_usage(paths()));
    EXPECT_EQ(bytes["inspirations"], 0u);
    EXPECT_EQ(bytes["reports"], 3u);
}

TEST_F(StorageTest, CategoryFoldersNameEachCategoryAndRefuseOthers) {
    // transcriptions spans two folders, vault has none here, and "logs" is refused like unknown or
    // empty ids even though usage reports it.
    EXPECT_EQ(*category_folders(paths(), "transcriptions"),
              (std::vector{data_dir() / "local-transcriptions", data_dir() / "audio-edits"}));
    EXPECT_EQ(*category_folders(paths(), "vault"), std::vector<fs::path>{});
    for (const char* id : {"logs", "unknown", ""})
        EXPECT_EQ(category_folders(paths(), id).error(), fmt::format("Unknown storage category: {}", id));
}

TEST(LogFiles, NewestFirstAndOnlyTheProductsFilesDirectlyInTheFolder) {
    // The folder name carries the process id so concurrent test runs get separate folders; it is
    // removed first to clear leftovers.
    fs::path dir = fs::temp_directory_path() / fmt::format("quarn-logs-{}", ::getpid());
    fs::remove_all(dir);
    auto make = [&](const char* name, int age_hours) {
        write_bytes(dir / name, "x");
        // Each file's modification time is set age_hours into the past, so the expected
        // newest-first order is known.
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(age_hours));
    };
    make("quarn-2025-01-02.log", 1);
    make("quarn-2025-01-01.log", 30);
    make("QUARN.LOG", 10);
    make("quarn.txt", 0);
    make("my-quarn.log", 0);
    fs::create_directories(dir / "quarn-dir.log.d");
    std::vector<std::string> names;
    for (const auto& file : list_log_files(dir)) names.push_back(file.filename().string());
    // Only pruning ignores case: upper-case names are not read, counted or cleared.
    EXPECT_EQ(names, (std::vector<std::string>{"quarn-2025-01-02.log", "quarn-2025-01-01.log"}));
    // A missing folder yields an empty list rather than an error.
    EXPECT_TRUE(list_log_files(dir / "missing").empty());
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quarn::storage::testing
