// Start-up recovery: records and track entries cut off by the end of the last run become failed.

#include <gtest/gtest.h>

#include "local_transcription/local_transcription.h"
#include "logging/logging.h"
#include "store/store_test_support.h"

namespace quarn::local_transcription {
namespace {

using local_store::testing::read_bytes;
using local_store::testing::write_bytes;
using nlohmann::json;

// This text is expected as the error on each interrupted record and track entry.
constexpr const char* kInterrupted = "转写被中断，请重试";

// store writes the whole record list directly, and stored reads it back. warnings keeps only
// "[WARN]" lines and cuts each one so it starts at "[stt]": find returns the position of "] [stt]
// ", and adding 2 skips the "] ".
class Recovery : public local_store::testing::StoreTest {
protected:
    void store(const std::vector<json>& records) {
        ASSERT_TRUE(local_store::write_records(*local_store::collection_index_path(paths(), kTranscriptionsCollection),
                                               records));
    }
    std::vector<json> stored() { return *local_store::read_records(index_of(kTranscriptionsCollection)); }
    std::vector<std::string> warnings(const logging::LineCapture& capture) {
        std::vector<std::string> out;
        for (const auto& line : capture.lines())
            if (line.find("[WARN]") != std::string::npos) out.push_back(line.substr(line.find("] [stt] ") + 2));
        return out;
    }
};

// Both "queued" and "transcribing" become failed, with progressPhase failed, the interruption
// error, and completedAt equal to updatedAt. One time stamp is shared by all records, and the old
// updatedAt is overwritten. Each record logs one warning naming its id and title, with "?"
// standing for a missing or non-string value.
TEST_F(Recovery, QueuedAndTranscribingRecordsBecomeFailed) {
    store({{{"id", "a"}, {"title", "A"}, {"status", "queued"}, {"progressPhase", "queued"}, {"error", nullptr}},
           {{"id", "b"}, {"status", "transcribing"}, {"updatedAt", "old"}},
           {{"id", 3}, {"title", 4}, {"status", "transcribing"}}});
    logging::LineCapture capture;
    ASSERT_TRUE(recover_interrupted_transcriptions(paths()));
    auto records = stored();
    ASSERT_EQ(records.size(), 3u);
    for (const json& record : records) {
        EXPECT_EQ(record["status"], "failed");
        EXPECT_EQ(record["progressPhase"], "failed");
        EXPECT_EQ(record["error"], kInterrupted);
        EXPECT_EQ(record["updatedAt"], record["completedAt"]);
        EXPECT_EQ(record["updatedAt"], records[0]["updatedAt"]) << "one time stamp";
    }
    EXPECT_EQ(records[0]["id"], "a") << "order kept";
    EXPECT_EQ(warnings(capture), (std::vector<std::string>{"[stt] 启动时标记中断的转写记录：a（A）",
                                                           "[stt] 启动时标记中断的转写记录：b（?）",
                                                           "[stt] 启动时标记中断的转写记录：?（?）"}));
}

// Only exact lower-case statuses match, so "Transcribing" is left alone. With nothing to mark, the
// file's bytes and write time stay unchanged and no warning is logged.
TEST_F(Recovery, OtherRecordsAreUntouchedAndTheFileNotRewritten) {
    store({{{"id", "c"}, {"status", "completed"}},
           {{"id", "f"}, {"status", "failed"}},
           {{"id", "r"}, {"status", "recorded"}},
           {{"id", "t"}, {"status", "Transcribing"}},
           {{"id", "n"}},
           json("not a record"),
           {{"id", "s"}, {"status", "completed"}, {"trackStatuses", {{"mic", {{"status", "completed"}}}}}}});
    auto before = fs::last_write_time(index_of(kTranscriptionsCollection));
    std::string bytes = read_bytes(index_of(kTranscriptionsCollection));
    logging::LineCapture capture;
    ASSERT_TRUE(recover_interrupted_transcriptions(paths()));
    EXPECT_EQ(read_bytes(index_of(kTranscriptionsCollection)), bytes);
    EXPECT_EQ(fs::last_write_time(index_of(kTranscriptionsCollection)), before);
    EXPECT_TRUE(warnings(capture).empty());
}

// A track entry left transcribing becomes just status failed plus the error. The record stays
// completed, without completedAt, when another track completed. It becomes failed, with
// progressPhase failed, when none did. Either way the record gets the error.
TEST_F(Recovery, TrackEntriesLeftTranscribingFailLikeAnInterruptedTrackRetry) {
    store({{{"id", "one-done"},
            {"status", "completed"},
            {"trackStatuses", {{"mic", {{"status", "transcribing"}}}, {"system", {{"status", "completed"}}}}}},
           {{"id", "none-done"},
            {"status", "completed"},
            {"trackStatuses", {{"mic", {{"status", "transcribing"}}}, {"system", {{"status", "failed"}, {"error", "x"}}}}}}});
    ASSERT_TRUE(recover_interrupted_transcriptions(paths()));
    auto records = stored();
    json failed_track = {{"status", "failed"}, {"error", kInterrupted}};
    EXPECT_EQ(records[0]["trackStatuses"]["mic"], failed_track);
    EXPECT_EQ(records[0]["trackStatuses"]["system"], json({{"status", "completed"}}));
    EXPECT_EQ(records[0]["status"], "completed");
    EXPECT_EQ(records[0]["error"], kInterrupted);
    EXPECT_FALSE(records[0].contains("completedAt"));

    EXPECT_EQ(records[1]["trackStatuses"]["mic"], failed_track);
    EXPECT_EQ(records[1]["trackStatuses"]["system"], json({{"status", "failed"}, {"error", "x"}}));
    EXPECT_EQ(records[1]["status"], "failed");
    EXPECT_EQ(records[1]["progressPhase"], "failed");
}

// With no collection, recovery succeeds and creates no index file.
TEST_F(Recovery, NoCollectionIsNoError) {
    ASSERT_TRUE(recover_interrupted_transcriptions(paths()));
    EXPECT_FALSE(fs::exists(index_of(kTranscriptionsCollection)));
}

// An index that cannot be parsed makes recovery fail, and afterwards no file remains at the index
// path.
TEST_F(Recovery, AnUnreadableCollectionIsSetAsideAndReported) {
    write_bytes(index_of(kTranscriptionsCollection), "[{");
    auto recovered = recover_interrupted_transcriptions(paths());
    ASSERT_FALSE(recovered);
    EXPECT_FALSE(fs::exists(index_of(kTranscriptionsCollection)));
}

}  // namespace
}  // namespace quarn::local_transcription
