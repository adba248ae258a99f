/*
 * Tests prune_old_logs and is_log_file_name. Pruning removes entries in a folder that are regular
 * files whose names start with the product word and end in ".log" in any case, and whose last
 * write is more than 30 days ago. It keeps folders, links, other names and younger files, and it
 * ignores a folder that does not exist.
 */
#include <gtest/gtest.h>

#include "logging/log_test_support.h"
#include "logging/logging.h"

namespace quarn::logging {
namespace {

namespace fs = std::filesystem;

enum class Kind { File, Folder, Link };

TEST(PruneOldLogs, DeletesOnlyProductLogFilesOlderThanThirtyDays) {
    struct Row {
        std::string name;
        Kind kind;
        int age_days;
        bool deleted;
    };
    // Each row gives a name, what to create, its age in days and whether pruning should remove it.
    const Row rows[] = {
        {"quarn-2020-01-01.log", Kind::File, 31, true},
        {"QUARN-x.LOG", Kind::File, 31, true},
        {"quarn.txt", Kind::File, 31, false},
        {"quarn-old.log", Kind::Folder, 31, false},
        {"quarn-2025-03-07.log", Kind::File, 29, false},
        {"other.log", Kind::File, 31, false},
        {"quarn-link.log", Kind::Link, 31, false},
    };
    testing::TempDir dir;
    const auto link_target = dir.path() / "target.txt";
    // A real target lets the link exist and be aged through it.
    std::ofstream(link_target) << "x";
    for (const Row& row : rows) {
        const auto path = dir.path() / row.name;
        switch (row.kind) {
            case Kind::File: std::ofstream(path) << "line\n"; break;
            case Kind::Folder: fs::create_directory(path); break;
            case Kind::Link: fs::create_symlink(link_target, path); break;
        }
        // On a link this ages its target, so only the link's name can make it look like a log file.
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::days(row.age_days));
    }

    prune_old_logs(dir.path());

    for (const Row& row : rows)
        EXPECT_EQ(!fs::exists(fs::symlink_status(dir.path() / row.name)), row.deleted) << row.name;
    // Pruning must not follow the link and delete what it points to.
    EXPECT_TRUE(fs::exists(link_target));
}

TEST(LogFileName, BeginsWithTheProductWordAndEndsInLogInAnyCase) {
    const std::pair<std::string_view, bool> rows[] = {
        {"quarn-2025-03-07.log", true}, {"QUARN-x.LOG", true},   {"quarn.log", true},
        {"quarn.txt", false},           {"my-quarn.log", false}, {"quarn.log.bak", false},
    };
    // The rows show that "quarn" must begin the name and ".log" must end it, in any letter case.
    for (const auto& [name, expected] : rows) EXPECT_EQ(is_log_file_name(name), expected) << name;
}

TEST(PruneOldLogs, MissingFolderIsIgnored) {
    testing::TempDir dir;
    // Reaching SUCCEED shows a missing folder throws nothing.
    prune_old_logs(dir.path() / "missing");
    SUCCEED();
}

}  // namespace
}  // namespace quarn::logging
