// Media ids resolve against the collection as stored, though its records are kept parsed between
// requests: every change after a first resolution is seen at the next one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/thread.h"
#include "local_media/local_media_parts.h"
#include "local_media/local_media_test_support.h"

namespace quarn::local_media {
namespace {

using testing::LocalMediaTest;
using testing::write_bytes;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// How a collection file is rewritten: in place, as a hand edit or an older build does, or
// replaced, as the store's atomic write does.
enum class Writer { InPlace, Replace };

void PrintTo(Writer writer, std::ostream* out) { *out << (writer == Writer::InPlace ? "in place" : "replaced"); }

void write_index_text(const fs::path& index, std::string_view text, Writer writer) {
    if (writer == Writer::InPlace) {
        write_bytes(index, text);
    } else {
        fs::create_directories(index.parent_path());
        ASSERT_TRUE(local_store::write_atomic(index, text));
    }
}

void write_index(const fs::path& index, const Json& records, Writer writer) {
    write_index_text(index, records.dump(2), writer);
}

Json transcription(const std::string& id, const fs::path& source, std::vector<std::string> tracks = {}) {
    Json listed = Json::array();
    for (const std::string& track : tracks) listed.push_back({{"file", track}});
    return {{"id", id}, {"sourcePath", source.string()}, {"trackManifest", {{"tracks", listed}}}};
}

struct Served {
    int status;
    std::string body;
    bool operator==(const Served&) const = default;
    friend void PrintTo(const Served& served, std::ostream* out) { *out << served.status << " " << served.body; }
};

// A change to a collection: the records before and after, the request, and what it gets each time.
struct ChangeCase {
    std::string name;
    std::string collection;
    std::function<Json(const fs::path& session)> before;
    std::function<Json(const fs::path& session)> after;  // null: the file becomes unreadable
    std::string uri;
    Served served_before;
    Served served_after;
    friend void PrintTo(const ChangeCase& row, std::ostream* out) { *out << row.name; }
};

class CollectionChanges : public LocalMediaTest,
                          public ::testing::WithParamInterface<std::tuple<ChangeCase, Writer>> {
protected:
    fs::path session() const { return m_root / "sessions" / "s1"; }
    Served served(const std::string& uri) const {
        auto back = get(uri);
        return {back.status, back.body};
    }
};

// Source names of one length, so that a change of source keeps the file's size.
TEST_P(CollectionChanges, AreSeenAtTheNextRequest) {
    const auto& [row, writer] = GetParam();
    for (const char* name : {"a.wav", "b.wav", "mic.wav", "sys.wav"}) write_bytes(session() / name, name);
    write_bytes(inspirations() / "memo1" / "a.wav", "memo a");
    write_bytes(inspirations() / "memo1" / "b.wav", "memo b");
    const fs::path index = data_dir() / row.collection / "index.json";

    write_index(index, row.before(session()), writer);
    EXPECT_EQ(served(row.uri), row.served_before);
    EXPECT_EQ(served(row.uri), row.served_before);  // and again, from what was kept
    if (row.after) {
        write_index(index, row.after(session()), writer);
    } else {
        write_index_text(index, "{not json", writer);
    }
    EXPECT_EQ(served(row.uri), row.served_after);
}

const Served kNotFound{404, ""};

INSTANTIATE_TEST_SUITE_P(
    Rows, CollectionChanges,
    ::testing::Combine(
        ::testing::Values(
            ChangeCase{"record_added", "local-transcriptions",
                       [](const fs::path& s) { return Json::array({transcription("local:other", s / "b.wav")}); },
                       [](const fs::path& s) {
                           return Json::array(
                               {transcription("local:other", s / "b.wav"), transcription("local:r1", s / "a.wav")});
                       },
                       "/local:r1", kNotFound, {200, "a.wav"}},
            ChangeCase{"record_removed", "local-transcriptions",
                       [](const fs::path& s) {
                           return Json::array(
                               {transcription("local:r1", s / "a.wav"), transcription("local:other", s / "b.wav")});
                       },
                       [](const fs::path& s) { return Json::array({transcription("local:other", s / "b.wav")}); },
                       "/local:r1", {200, "a.wav"}, kNotFound},
            ChangeCase{"source_changed_same_size", "local-transcriptions",
                       [](const fs::path& s) { return Json::array({transcription("local:r1", s / "a.wav")}); },
                       [](const fs::path& s) { return Json::array({transcription("local:r1", s / "b.wav")}); },
                       "/local:r1", {200, "a.wav"}, {200, "b.wav"}},
            ChangeCase{"track_listed", "local-transcriptions",
                       [](const fs::path& s) {
                           return Json::array({transcription("local:r1", s / "a.wav", {"mic.wav"})});
                       },
                       [](const fs::path& s) {
                           return Json::array({transcription("local:r1", s / "a.wav", {"mic.wav", "sys.wav"})});
                       },
                       "/local:r1/sys.wav", kNotFound, {200, "sys.wav"}},
            ChangeCase{"track_unlisted_same_size", "local-transcriptions",
                       [](const fs::path& s) {
                           return Json::array({transcription("local:r1", s / "a.wav", {"sys.wav"})});
                       },
                       [](const fs::path& s) {
                           return Json::array({transcription("local:r1", s / "a.wav", {"xyz.wav"})});
                       },
                       "/local:r1/sys.wav", {200, "sys.wav"}, kNotFound},
            ChangeCase{"first_of_two_with_the_id_removed", "local-transcriptions",
                       [](const fs::path& s) {
                           return Json::array(
                               {transcription("local:r1", s / "a.wav"), transcription("local:r1", s / "b.wav")});
                       },
                       [](const fs::path& s) { return Json::array({transcription("local:r1", s / "b.wav")}); },
                       "/local:r1", {200, "a.wav"}, {200, "b.wav"}},
            ChangeCase{"collection_made_unreadable", "local-transcriptions",
                       [](const fs::path& s) { return Json::array({transcription("local:r1", s / "a.wav")}); },
                       nullptr,
                       "/local:r1", {200, "a.wav"}, kNotFound},
            ChangeCase{"memo_changed_same_size", "local-inspirations",
                       [](const fs::path&) {
                           return Json::array({{{"id", "inspiration:memo1"}, {"audio", {{"file", "a.wav"}}}}});
                       },
                       [](const fs::path&) {
                           return Json::array({{{"id", "inspiration:memo1"}, {"audio", {{"file", "b.wav"}}}}});
                       },
                       "/inspiration:memo1", {200, "memo a"}, {200, "memo b"}}),
        ::testing::Values(Writer::InPlace, Writer::Replace)),
    [](const auto& info) {
        return std::get<0>(info.param).name + (std::get<1>(info.param) == Writer::InPlace ? "_in_place" : "_replaced");
    });

class MediaRecordsTest : public LocalMediaTest {
protected:
    fs::path index() const { return index_of("local-transcriptions"); }
    // Sets the file's modification time back, as if it had been written long ago.
    void age(const fs::path& file) const { fs::last_write_time(file, fs::file_time_type::clock::now() - 1h); }
    void age_to(const fs::path& file, fs::file_time_type time) const { fs::last_write_time(file, time); }
    // The collection with one record, "local:r1", from this source.
    void write_source(const std::string& source, Writer writer) const {
        write_index(index(), Json::array({transcription("local:r1", source)}), writer);
    }
    std::string source_of(MediaRecords& records, std::string_view id = "local:r1") const {
        auto found = records.find(index(), id);
        if (!found) return "<" + found.error() + ">";
        return found->source_path.value_or("<no source>");
    }
};

TEST_F(MediaRecordsTest, AnUnchangedFileIsReadOnce) {
    MediaRecords records(0ns);
    write_index(index(), Json::array({transcription("local:r1", "/s/a.wav", {"mic.wav"})}), Writer::Replace);
    age(index());
    for (int i = 0; i < 5; ++i) {
        auto found = records.find(index(), "local:r1");
        ASSERT_TRUE(found);
        EXPECT_EQ(found->source_path, "/s/a.wav");
        EXPECT_EQ(found->track_files, std::vector<std::string>{"mic.wav"});
    }
    EXPECT_EQ(source_of(records, "local:nope"), "<Unknown local media id>");
    EXPECT_EQ(records.file_reads(), 1u);
}

// Once a file has settled, a change shows in its inode, size or times, even when it keeps its
// size and its modification time is set back to what it was.
TEST_F(MediaRecordsTest, ASettledFileIsReadAgainWhenItsStampChanges) {
    MediaRecords records(0ns);
    write_source("/s/a.wav", Writer::Replace);
    age(index());
    const auto aged = fs::last_write_time(index());
    EXPECT_EQ(source_of(records), "/s/a.wav");

    write_source("/s/b.wav", Writer::Replace);
    age_to(index(), aged);
    EXPECT_EQ(source_of(records), "/s/b.wav");

    write_source("/s/c.wav", Writer::InPlace);
    EXPECT_EQ(source_of(records), "/s/c.wav");

    write_source("/s/longer.wav", Writer::InPlace);
    age_to(index(), aged);
    EXPECT_EQ(source_of(records), "/s/longer.wav");
    EXPECT_EQ(records.file_reads(), 4u);
}

// A file changed just now may change again within the same time stamps: it is read at each
// request until it is older than the settling time (an hour here, so that the test does not
// depend on its own speed). The second write keeps the size and its modification time is set
// back, so only a fresh read tells the two apart.
TEST_F(MediaRecordsTest, AFreshFileIsReadAtEveryRequest) {
    MediaRecords records(1h);
    write_source("/s/a.wav", Writer::InPlace);
    age(index());
    const auto aged = fs::last_write_time(index());
    EXPECT_EQ(source_of(records), "/s/a.wav");
    write_source("/s/b.wav", Writer::InPlace);
    age_to(index(), aged);
    EXPECT_EQ(source_of(records), "/s/b.wav");
    EXPECT_EQ(records.file_reads(), 2u);
}

TEST_F(MediaRecordsTest, AMissingOrRemovedFileHasNoRecordsAndIsNotCreated) {
    MediaRecords records(0ns);
    EXPECT_EQ(source_of(records), "<Unknown local media id>");
    EXPECT_FALSE(fs::exists(index().parent_path()));
    write_source("/s/a.wav", Writer::Replace);
    age(index());
    EXPECT_EQ(source_of(records), "/s/a.wav");
    fs::remove(index());
    EXPECT_EQ(source_of(records), "<Unknown local media id>");
    EXPECT_FALSE(fs::exists(index()));
}

// Lookups from several threads while the collection is replaced again and again: each finds
// the record as one of the versions written, and a lookup after them finds the last version.
TEST_F(MediaRecordsTest, ConcurrentLookupsFollowReplacements) {
    MediaRecords records(0ns);
    const Json versions[] = {
        Json::array({transcription("local:r1", "/s/a.wav")}),
        Json::array({transcription("local:other", "/s/x.wav"), transcription("local:r1", "/s/b.wav")})};
    write_index(index(), versions[0], Writer::Replace);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.push_back(core::spawn_named_thread("media-reader", [&] {
            for (int lookup = 0; lookup < 300; ++lookup) {
                const std::string source = source_of(records);
                if (source != "/s/a.wav" && source != "/s/b.wav") ++wrong;
            }
        }));
    for (int write = 1; write <= 41; ++write) write_index(index(), versions[write % 2], Writer::Replace);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(source_of(records), "/s/b.wav");
}

}  // namespace
}  // namespace quarn::local_media
