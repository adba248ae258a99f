/*
 * Drives read_records over each kind of file and checks one of three outcomes: records returned
 * with the file unchanged, an encoding error with the file left as it was, or the file renamed to
 * a timestamped corrupt backup with an error naming both paths, after which the same path reads as
 * empty. Further tests check that a fault carries its position, that backups made within the same
 * second get a numeric suffix instead of replacing an earlier one, that a failed rename leaves the
 * file in place, and that a path that cannot be read as a file gives an OS error.
 */
#include <regex>

#include "store_test_support.h"

namespace quarn::local_store::testing {
namespace {

using Json = nlohmann::json;

// Records: it reads and the file is kept; ErrorFileUntouched: a UTF-8 fault fails the read without
// moving the file; MovedAside: text that is not a single array is renamed to a backup.
enum class Outcome { Records, ErrorFileUntouched, MovedAside };

struct ReadCase {
    const char* name;
    // With no bytes no file is written, which must read as an empty collection without creating
    // one.
    std::optional<std::string> bytes;  // none: no file
    Outcome outcome;
    // Expected records default to an empty array and are compared only for Records cases.
    Json records = Json::array();
};

// By these cases a missing, empty or blank file reads as empty, a byte-order mark or anything
// after the array is refused, and the UTF-8 cases fail without the file being moved.
const ReadCase kReadCases[] = {
    {"never written", std::nullopt, Outcome::Records},
    {"empty file", "", Outcome::Records},
    {"only white space", "  \n\t \r\n  ", Outcome::Records},
    {"empty array", "[]", Outcome::Records},
    {"array then white space", "[1, {\"b\": null, \"a\": \"x\"}]\n\n ", Outcome::Records,
     Json::array({1, {{"a", "x"}, {"b", nullptr}}})},
    {"object", "{}", Outcome::MovedAside},
    {"string", "\"records\"", Outcome::MovedAside},
    {"byte-order mark", "\xEF\xBB\xBF[]", Outcome::MovedAside},
    {"trailing text", "[] x", Outcome::MovedAside},
    {"two arrays", "[][]", Outcome::MovedAside},
    {"truncated", "[{\"id\": \"a\"},", Outcome::MovedAside},
    {"invalid byte in a string", "[\"\xFF\"]", Outcome::ErrorFileUntouched},
    {"overlong encoding", "[\"\xC0\xAF\"]", Outcome::ErrorFileUntouched},
    {"encoded surrogate", "[\"\xED\xA0\x80\"]", Outcome::ErrorFileUntouched},
};

class ReadRecords : public StoreTest {};

TEST_F(ReadRecords, EachKindOfFile) {
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.name);
        // A folder per case keeps each case's backup out of the others' directory listings.
        fs::path folder = m_root / "cases" / c.name;
        fs::create_directories(folder);
        fs::path file = folder / "index.json";
        if (c.bytes) write_bytes(file, *c.bytes);

        auto result = read_records(file);
        switch (c.outcome) {
        case Outcome::Records:
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(Json(*result), c.records);
            // Reading must not create a file where none existed.
            EXPECT_EQ(fs::exists(file), c.bytes.has_value());
            if (c.bytes) {
                EXPECT_EQ(read_bytes(file), *c.bytes);
            }
            break;
        case Outcome::ErrorFileUntouched:
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().find("UTF-8"), std::string::npos) << result.error();
            EXPECT_EQ(read_bytes(file), *c.bytes);
            // An encoding fault makes no backup.
            EXPECT_EQ(entries_of(folder), std::vector<std::string>{"index.json"});
            break;
        case Outcome::MovedAside: {
            ASSERT_FALSE(result);
            std::vector<std::string> names = entries_of(folder);
            ASSERT_EQ(names.size(), 1u);
            // The backup name is the file name, ".corrupt-", then eight digits, a dash and six
            // digits.
            EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(index\.json\.corrupt-\d{8}-\d{6})"))) << names[0];
            fs::path backup = folder / names[0];
            EXPECT_EQ(read_bytes(backup), *c.bytes);
            std::string prefix = "Local store " + file.string() + " is unreadable (";
            std::string suffix = "); preserved as " + backup.string();
            EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
            EXPECT_TRUE(result.error().ends_with(suffix)) << result.error();
            // Once the file is moved aside, the same path reads as an empty collection.
            auto again = read_records(file);
            ASSERT_TRUE(again) << again.error();
            EXPECT_TRUE(again->empty());
            break;
        }
        }
    }
}

TEST_F(ReadRecords, FaultDescriptionCarriesLineAndColumn) {
    fs::path file = m_root / "index.json";
    for (std::string bytes : {"[\n  1,\n  oops\n]", "\n  {}"}) {
        SCOPED_TRACE(bytes);
        write_bytes(file, bytes);
        auto result = read_records(file);
        ASSERT_FALSE(result);
        EXPECT_TRUE(std::regex_search(result.error(), std::regex(R"(at line \d+ column \d+)"))) << result.error();
    }
}

TEST_F(ReadRecords, AnEarlierBackupOfTheSameSecondIsNeverOverwritten) {
    fs::path file = m_root / "index.json";
    // Backups for this second and the next thirty, so a loaded machine's clock may tick on.
    std::vector<fs::path> earlier;
    // Taking the plain backup names for this second and the next thirty means both reads find
    // their plain name taken even if the clock moves on between them.
    for (int ahead = 0; ahead <= 30; ++ahead) {
        std::time_t t = std::time(nullptr) + ahead;
        std::tm local{};
        localtime_r(&t, &local);
        char stamp[32];
        // Formats local time as eight digits, a dash and six digits, the stamp used in backup
        // names.
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        earlier.push_back(m_root / (std::string("index.json.corrupt-") + stamp));
        write_bytes(earlier.back(), "earlier backup");
    }
    write_bytes(file, "{\"first\": 1}");
    auto first = read_records(file);
    write_bytes(file, "{\"second\": 2}");
    auto second = read_records(file);

    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    for (const fs::path& backup : earlier) EXPECT_EQ(read_bytes(backup), "earlier backup");
    std::vector<std::string> names = entries_of(m_root);
    // Two new backups beside the 31 made here, and no index file left, since both reads moved it
    // aside.
    ASSERT_EQ(names.size(), earlier.size() + 2);
    std::vector<std::string> contents;
    for (const std::string& name : names) contents.push_back(read_bytes(m_root / name));
    std::ranges::sort(contents);
    std::vector<std::string> expected(earlier.size(), "earlier backup");
    expected.insert(expected.end(), {"{\"first\": 1}", "{\"second\": 2}"});
    EXPECT_EQ(contents, expected);
    // The first read's backup had to take a dash and number after the stamp because its plain name
    // was taken.
    EXPECT_TRUE(std::regex_search(first.error(), std::regex(R"(preserved as .*corrupt-\d{8}-\d{6}-\d+$)"))) << first.error();
}

TEST_F(ReadRecords, FailedBackupLeavesTheFileInPlace) {
    // A name so long that the backup's name exceeds the file system's limit makes the rename fail.
    fs::path file = m_root / std::string(250, 'n');
    write_bytes(file, "{}");
    auto result = read_records(file);
    ASSERT_FALSE(result);
    std::string prefix = "Local store " + file.string() + " is unreadable (";
    EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
    EXPECT_TRUE(std::regex_search(result.error(), std::regex(R"(; could not preserve it \(.+ \(os error \d+\)\)$)")))
        << result.error();
    // The unreadable file keeps its bytes under its own name.
    EXPECT_EQ(read_bytes(file), "{}");
}

TEST_F(ReadRecords, UnreadableFileIsAnOsError) {
    // A directory at the index path makes the read fail in the operating system, and the directory
    // is left alone.
    fs::path folder = m_root / "index.json";
    fs::create_directories(folder);
    auto result = read_records(folder);
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::regex_search(result.error(), std::regex(R"(\(os error \d+\)$)"))) << result.error();
    EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
}  // namespace quarn::local_store::testing
