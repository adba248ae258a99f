// The record commands' functions: lookup, deletion with a live session's folder, media addresses.

#include <gtest/gtest.h>

#include "local_transcription/local_transcription.h"
#include "store/store_test_support.h"

namespace quarn::local_transcription {
namespace {

using local_store::testing::write_bytes;
using nlohmann::json;

// store upserts one record into the transcriptions collection. session_dir is where a live
// session's recording folder sits. live is a sample live record with session "abc", a string
// updatedAt, and a manifest listing only mic.wav.
class RecordCommands : public local_store::testing::StoreTest {
protected:
    void store(json record) { ASSERT_TRUE(local_store::upsert_record(paths(), kTranscriptionsCollection, std::move(record))); }
    fs::path session_dir(const std::string& id) const { return data_dir() / "live-translations" / "recovery" / id; }

    json live = {{"id", "local:live:abc"},
                 {"liveSessionId", "abc"},
                 {"updatedAt", "2026-01-02T03:04:05.678Z"},
                 {"trackManifest", {{"tracks", json::array({{{"id", "mic"}, {"file", "mic.wav"}}})}}}};
};

// With no records, lookups answer a JSON null instead of an error. Deleting an unknown id succeeds
// and still writes an index holding "[]".
TEST_F(RecordCommands, BeforeAnyTranscription) {
    EXPECT_EQ(transcription_list(paths()), json::array());
    EXPECT_EQ(transcription_get(paths(), "x"), json(nullptr));
    EXPECT_EQ(transcription_audio_url(paths(), "x"), json(nullptr));
    EXPECT_EQ(transcription_track_audio_url(paths(), "x", "mic.wav"), json(nullptr));
    ASSERT_TRUE(transcription_delete(paths(), "x"));
    EXPECT_EQ(local_store::testing::read_bytes(index_of(kTranscriptionsCollection)), "[]");
}

// The list is ordered by createdAt, newest first. A record whose id is the number 5 is not found
// by the string "5".
TEST_F(RecordCommands, ListIsNewestFirstAndGetFindsById) {
    ASSERT_TRUE(local_store::write_records(*local_store::collection_index_path(paths(), kTranscriptionsCollection),
                                           {{{"id", "old"}, {"createdAt", "2025-01-01T00:00:00.000Z"}},
                                            {{"id", 5}},
                                            {{"id", "new"}, {"createdAt", "2026-01-01T00:00:00.000Z"}}}));
    auto list = transcription_list(paths());
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0]["id"], "new");
    EXPECT_EQ((*list)[1]["id"], "old");
    EXPECT_EQ(transcription_get(paths(), "old").value()["createdAt"], "2025-01-01T00:00:00.000Z");
    EXPECT_EQ(transcription_get(paths(), "5"), json(nullptr));
}

TEST_F(RecordCommands, AddressesEncodeEveryByteButLettersAndDigits) {
    store(live);
    EXPECT_EQ(transcription_audio_url(paths(), "local:live:abc"),
              json("local-media://localhost/local%3Alive%3Aabc?v=2026%2D01%2D02T03%3A04%3A05%2E678Z"));
    EXPECT_EQ(transcription_track_audio_url(paths(), "local:live:abc", "mic.wav"),
              json("local-media://localhost/local%3Alive%3Aabc/mic%2Ewav?v=2026%2D01%2D02T03%3A04%3A05%2E678Z"));
    EXPECT_EQ(transcription_track_audio_url(paths(), "local:live:abc", "MIC.WAV").error(), "Unknown recording track");

    store({{"id", "local:会 议"}, {"updatedAt", 12}});
    EXPECT_EQ(transcription_audio_url(paths(), "local:会 议"),
              json("local-media://localhost/local%3A%E4%BC%9A%20%E8%AE%AE?v="));
    EXPECT_EQ(transcription_track_audio_url(paths(), "local:会 议", "mic.wav").error(), "Unknown recording track");
}

// The manifest must be an object whose "tracks" is an array of objects with a string "file". A
// null or empty manifest, a string "tracks", a numeric file, or a bare string entry are each
// refused.
TEST_F(RecordCommands, TrackAddressNeedsTheManifestToListTheFile) {
    for (const json& manifest : {json(nullptr), json::object(), json({{"tracks", "mic.wav"}}),
                                 json({{"tracks", json::array({{{"file", 1}}, "mic.wav"})}})}) {
        store({{"id", "r"}, {"trackManifest", manifest}});
        EXPECT_EQ(transcription_track_audio_url(paths(), "r", "mic.wav").error(), "Unknown recording track")
            << manifest.dump();
    }
}

// Only the folder named by the record's liveSessionId is removed; sibling session folders stay. A
// folder that is already gone is not an error.
TEST_F(RecordCommands, DeletingALiveRecordRemovesItsSessionFolder) {
    store(live);
    write_bytes(session_dir("abc") / "master.wav", "RIFF");
    write_bytes(session_dir("other") / "master.wav", "RIFF");
    ASSERT_TRUE(transcription_delete(paths(), "local:live:abc"));
    EXPECT_FALSE(fs::exists(session_dir("abc")));
    EXPECT_TRUE(fs::exists(session_dir("other")));
    EXPECT_EQ(transcription_list(paths()), json::array());

    // A session whose folder is already gone still loses its record.
    store(live);
    ASSERT_TRUE(transcription_delete(paths(), "local:live:abc"));
    EXPECT_EQ(transcription_list(paths()), json::array());
}

// A session id that is empty or contains "/" is rejected as invalid. "." and ".." fail the
// outside-the-folder check instead. Either way the record stays and no other session's files are
// touched.
TEST_F(RecordCommands, ARecordWhoseSessionFolderCannotGoStays) {
    constexpr const char* invalid = "invalid live translation session id";
    constexpr const char* outside = "refusing to delete a path outside the recordings directory";
    // "." names the recordings folder itself, ".." the folder above it.
    const std::pair<const char*, const char*> rows[] = {{"../x", invalid}, {"", invalid}, {".", outside}, {"..", outside}};
    write_bytes(session_dir("other") / "master.wav", "RIFF");
    for (const auto& [session, error] : rows) {
        store({{"id", "bad"}, {"liveSessionId", session}});
        auto deleted = transcription_delete(paths(), "bad");
        ASSERT_FALSE(deleted) << session;
        EXPECT_EQ(deleted.error(), error) << session;
        EXPECT_EQ(transcription_get(paths(), "bad").value()["id"], "bad");
        EXPECT_TRUE(fs::exists(session_dir("other") / "master.wav"));
    }
}

// A record's sourcePath file is left on disk; only the record leaves the list.
TEST_F(RecordCommands, DeletingOtherRecordsLeavesTheirFiles) {
    write_bytes(m_root / "audio.m4a", "a");
    store({{"id", "local:1"}, {"sourcePath", (m_root / "audio.m4a").string()}});
    store({{"id", "local:2"}});
    ASSERT_TRUE(transcription_delete(paths(), "local:1"));
    EXPECT_TRUE(fs::exists(m_root / "audio.m4a"));
    EXPECT_EQ(transcription_list(paths()).value().size(), 1u);
}

}  // namespace
}  // namespace quarn::local_transcription
