/*
 * Tests serve_local_media end to end against a temporary data folder: each test writes media files
 * and JSON collection records through the fixture, asks for a URI with optional request headers,
 * and checks the status, headers and body that read_whole collects. Parameterized rows cover how
 * byte ranges are read leniently and which media ids resolve only inside their own folders. Single
 * tests cover header order, the shape of failures, empty and huge sparse files, content types,
 * unreadable or missing collections, non-regular files, and how body reads and a file span taken
 * for sendfile split the requested bytes.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "local_media/local_media_test_support.h"

namespace quarn::local_media {
namespace {

using testing::LocalMediaTest;
using testing::write_bytes;
namespace fs = std::filesystem;

// Fills size bytes with the alphabet repeating, so any slice shows where it came from; byte 27 is
// 'b' because 27 % 26 is 1.
std::string numbered_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

struct RangeCase {
    std::string name;
    std::optional<std::string> range;
    int status;
    std::string content_range;
    std::size_t first;
    std::size_t length;
    // Makes gtest print only the row name when a row fails.
    friend void PrintTo(const RangeCase& row, std::ostream* out) { *out << row.name; }
};

class LocalMediaRanges : public LocalMediaTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(LocalMediaRanges, AreReadLenientlyAndNeverRefused) {
    const RangeCase& row = GetParam();
    const std::string file = numbered_bytes(1000);
    write_bytes(staging() / "clip.wav", file);
    MediaHeaders headers;
    if (row.range) headers.emplace_back("range", *row.range);
    auto back = get("/staging:clip.wav", headers);
    EXPECT_EQ(back.status, row.status);
    EXPECT_EQ(back.header("content-range"), row.content_range);
    EXPECT_EQ(back.header("content-length"), std::to_string(row.length));
    // Each slice is cut from the same numbered bytes, so a body taken from the wrong offset cannot
    // match by accident.
    EXPECT_EQ(back.body, file.substr(row.first, row.length));
}

// Every row expects 200 or 206, never a refusal. Values with the lowercase "bytes=" prefix and a
// dash get 206 with the range clamped into the file: a start past the end becomes 999 (one byte),
// an end before the start becomes the start, and an unreadable or overflowing start becomes 0, so
// "abc-10" gives bytes 0-10, 11 bytes. Values with another unit case, no equals sign, no dash or
// non-ASCII bytes get 200 and the whole file.
INSTANTIATE_TEST_SUITE_P(
    Rows, LocalMediaRanges,
    ::testing::Values(RangeCase{"none", std::nullopt, 200, "<none>", 0, 1000},
                      RangeCase{"from_zero", "bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
                      RangeCase{"middle", "bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
                      RangeCase{"beyond_end", "bytes=5000-", 206, "bytes 999-999/1000", 999, 1},
                      RangeCase{"reversed", "bytes=200-100", 206, "bytes 200-200/1000", 200, 1},
                      RangeCase{"suffix_form", "bytes=-500", 206, "bytes 0-500/1000", 0, 501},
                      RangeCase{"garbage_start", "bytes=abc-10", 206, "bytes 0-10/1000", 0, 11},
                      RangeCase{"plus_signs", "bytes=+5-+9", 206, "bytes 5-9/1000", 5, 5},
                      RangeCase{"two_ranges", "bytes=0-99,200-299", 206, "bytes 0-999/1000", 0, 1000},
                      RangeCase{"upper_case_unit", "Bytes=0-1", 200, "<none>", 0, 1000},
                      RangeCase{"blank_for_equals", "bytes 0-1", 200, "<none>", 0, 1000},
                      RangeCase{"no_dash", "bytes=10", 200, "<none>", 0, 1000},
                      RangeCase{"too_short", "bytes", 200, "<none>", 0, 1000},
                      RangeCase{"non_ascii", "bytes=1-2\xC3\xA9", 200, "<none>", 0, 1000},
                      RangeCase{"overflow", "bytes=99999999999999999999-5", 206, "bytes 0-5/1000", 0, 6},
                      RangeCase{"end_beyond", "bytes=990-5000", 206, "bytes 990-999/1000", 990, 10}),
    [](const auto& info) { return info.param.name; });

// MediaHeaders is compared as a sequence, so both the names and their order must match, and no
// caching header may appear; bytes 1-2 of the 4-byte "png!" give length 2. get_range sends the
// name as "Range", while the rows send "range".
TEST_F(LocalMediaTest, SuccessHeadersComeInTheirOrderWithoutCaching) {
    write_bytes(staging() / "a.png", "png!");
    auto back = get_range("/staging:a.png", "bytes=1-2");
    MediaHeaders expected{{"access-control-allow-origin", "*"}, {"content-type", "image/png"},
                          {"accept-ranges", "bytes"}, {"content-length", "2"}, {"content-range", "bytes 1-2/4"}};
    EXPECT_EQ(back.headers, expected);
}

// A missing file answers 404 with only the cross-origin header, no content headers and an empty
// body.
TEST_F(LocalMediaTest, FailuresCarryOnlyTheOriginHeaderAndNoBody) {
    auto back = get("/staging:missing.png");
    EXPECT_EQ(back.status, 404);
    EXPECT_EQ(back.headers, (MediaHeaders{{"access-control-allow-origin", "*"}}));
    EXPECT_EQ(back.body, "");
}

// A zero-length file has no byte 0, so even "bytes=0-" is expected to answer 200 with no
// content-range rather than 206.
TEST_F(LocalMediaTest, EmptyFilesAreServedEmptyWithOrWithoutARange) {
    write_bytes(staging() / "empty.wav", "");
    for (std::optional<std::string> range : {std::optional<std::string>(), std::optional<std::string>("bytes=0-")}) {
        MediaHeaders headers;
        if (range) headers.emplace_back("range", *range);
        auto back = get("/staging:empty.wav", headers);
        EXPECT_EQ(back.status, 200);
        EXPECT_EQ(back.header("content-length"), "0");
        EXPECT_EQ(back.header("content-range"), "<none>");
        EXPECT_EQ(back.body, "");
    }
}

// One id row: a request URI and the status it must get against the files laid out in
// LocalMediaIds::SetUp.
struct IdCase {
    std::string name;
    std::string uri;
    int status;
    friend void PrintTo(const IdCase& row, std::ostream* out) { *out << row.name; }
};

class LocalMediaIds : public LocalMediaTest, public ::testing::WithParamInterface<IdCase> {
protected:
    // The base SetUp runs first so the data folder and m_root exist before files are written. Each
    // allowed folder gets a neighbour outside it with its own content, so a traversal that escaped
    // would answer 200 where the rows expect 404.
    void SetUp() override {
        LocalMediaTest::SetUp();
        write_bytes(staging() / "img.png", "staged");
        // A 128-character name, the longest the rows expect to resolve; name_of_129 is one
        // character longer and expects 404.
        write_bytes(staging() / (std::string(128, 'n')), "long name");
        write_bytes(inspirations() / "abc" / "photo.jpg", "photo");
        write_bytes(inspirations() / "secret.txt", "outside the inspiration's folder");
        write_bytes(data_dir() / "outside.txt", "outside the staging folder");
        const fs::path session = m_root / "sessions" / "s1";
        write_bytes(session / "master.wav", "master");
        write_bytes(session / "mic.wav", "mic");
        // Present in the session folder but left out of the track manifest, so the rows can show
        // that being on disk is not enough.
        write_bytes(session / "system.wav", "not listed");
        write_bytes(m_root / "sessions" / "escape.wav", "outside the session folder");
        // The record's sourcePath is what "source_audio" serves; its manifest lists mic.wav and
        // also "..", which the rows expect to be refused even though it is listed.
        write_collection("local-transcriptions",
                         {{{"id", "local:live:s1"},
                           {"sourcePath", (session / "master.wav").string()},
                           {"trackManifest", {{"tracks", {{{"file", "mic.wav"}}, {{"file", ".."}}}}}}}});
    }
};

TEST_P(LocalMediaIds, ResolveOnlyInsideTheirFolders) {
    EXPECT_EQ(get(GetParam().uri).status, GetParam().status) << GetParam().uri;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LocalMediaIds,
    ::testing::Values(IdCase{"staged", "/staging:img.png", 200},
                      IdCase{"full_uri_with_query", "local-media://localhost/staging:img.png?x=1#f", 200},
                      IdCase{"http_form", "http://local-media.localhost/staging:img.png", 200},
                      IdCase{"encoded_colon", "/staging%3Aimg.png", 200},
                      IdCase{"encoded_slash_splits_asset", "/staging:img.png%2Fother.png", 200},
                      IdCase{"staged_asset_must_be_safe", "/staging:img.png/a%20b", 404},
                      IdCase{"name_of_128", "/staging:" + std::string(128, 'n'), 200},
                      IdCase{"name_of_129", "/staging:" + std::string(129, 'n'), 404},
                      IdCase{"name_with_space", "/staging:img%20.png", 404},
                      IdCase{"non_ascii_name", "/staging:%C3%A9.png", 404},
                      IdCase{"invalid_utf8_name", "/staging:%FF.png", 404},
                      IdCase{"prefix_alone", "/staging:", 404},
                      IdCase{"staged_dot_dot", "/staging:..", 404},
                      IdCase{"staged_encoded_dot_dot", "/staging:%2E%2E", 404},
                      IdCase{"staged_traversal", "/staging:..%2Foutside.txt", 404},
                      IdCase{"trailing_slash", "/staging:img.png/", 404},
                      IdCase{"root_alone", "/", 404},
                      IdCase{"empty_uri", "", 404},
                      IdCase{"relative_path", "local-media:staging:img.png", 404},
                      IdCase{"inspiration_asset", "/inspiration:abc/photo.jpg", 200},
                      IdCase{"inspiration_dot_dot", "/inspiration:../secret.txt", 404},
                      IdCase{"inspiration_encoded_dot_dot", "/inspiration:%2E%2E/secret.txt", 404},
                      IdCase{"inspiration_dot", "/inspiration:./secret.txt", 404},
                      IdCase{"inspiration_asset_dot_dot", "/inspiration:abc/..", 404},
                      IdCase{"inspiration_backslash", "/inspiration:a%5Cb/photo.jpg", 404},
                      IdCase{"inspiration_colon", "/inspiration:a:b/photo.jpg", 404},
                      IdCase{"track_listed", "/local:live:s1/mic.wav", 200},
                      IdCase{"track_not_listed", "/local:live:s1/system.wav", 404},
                      IdCase{"track_dot_dot_even_if_listed", "/local:live:s1/..", 404},
                      IdCase{"track_traversal", "/local:live:s1/..%2Fescape.wav", 404},
                      IdCase{"source_audio", "/local%3Alive%3As1", 200},
                      IdCase{"unknown_record", "/local:live:nope", 404}),
    [](const auto& info) { return info.param.name; });

// An id naming an inspiration with no asset path is looked up in the local-inspirations
// collection, and its audio.file is served from that inspiration's folder; a file name climbing
// out with "../", a record without audio, and an unknown id all give 404.
TEST_F(LocalMediaTest, InspirationMemoComesFromItsRecord) {
    write_bytes(inspirations() / "memo1" / "audio.wav", "memo audio");
    write_collection("local-inspirations", {{{"id", "inspiration:memo1"}, {"audio", {{"file", "audio.wav"}}}},
                                            {{"id", "inspiration:bad"}, {"audio", {{"file", "../audio.wav"}}}},
                                            {{"id", "inspiration:none"}}});
    auto memo = get("/inspiration:memo1");
    EXPECT_EQ(memo.status, 200);
    EXPECT_EQ(memo.body, "memo audio");
    EXPECT_EQ(memo.header("content-type"), "audio/wav");
    EXPECT_EQ(get("/inspiration:bad").status, 404);
    EXPECT_EQ(get("/inspiration:none").status, 404);
    EXPECT_EQ(get("/inspiration:unknown").status, 404);
}

// An enabled vault config under local-vault moves inspiration lookups to
// <vault>/Inspirations/<id>/..., so the asset is found there and not under the data folder.
TEST_F(LocalMediaTest, InspirationsFollowTheVaultLayout) {
    const fs::path vault = m_root / "vault";
    write_bytes(data_dir() / "local-vault" / "config.json",
                nlohmann::json({{"enabled", true}, {"path", vault.string()}}).dump());
    write_bytes(vault / "Inspirations" / "v1" / "pic.webp", "vault picture");
    auto back = get("/inspiration:v1/pic.webp");
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.body, "vault picture");
    EXPECT_EQ(back.header("content-type"), "image/webp");
}

// Each record uses the file name as its id, so "/name" resolves through sourcePath to that file.
// The extension is matched regardless of case (LOUD.WAV is audio/wav); a leading-dot name, an
// unknown extension or none at all give application/octet-stream.
TEST_F(LocalMediaTest, ContentTypeFollowsTheExtension) {
    const fs::path folder = m_root / "rec";
    for (const char* name : {"noext", "LOUD.WAV", ".hidden", "clip.opus", "x.img", "notes.unknownext"})
        write_bytes(folder / name, "x");
    nlohmann::json records = nlohmann::json::array();
    for (const char* name : {"noext", "LOUD.WAV", ".hidden", "clip.opus", "x.img", "notes.unknownext"})
        records.push_back({{"id", name}, {"sourcePath", (folder / name).string()}});
    write_collection("local-transcriptions", records);
    EXPECT_EQ(get("/noext").header("content-type"), "application/octet-stream");
    EXPECT_EQ(get("/LOUD.WAV").header("content-type"), "audio/wav");
    EXPECT_EQ(get("/.hidden").header("content-type"), "application/octet-stream");
    EXPECT_EQ(get("/clip.opus").header("content-type"), "audio/ogg");
    EXPECT_EQ(get("/x.img").header("content-type"), "application/octet-stream");
    EXPECT_EQ(get("/notes.unknownext").header("content-type"), "application/octet-stream");
}

// An index.json that does not parse gives 404, and a file whose name begins "index.json.corrupt-"
// is left in the collection folder.
TEST_F(LocalMediaTest, UnreadableCollectionIsNotFoundAndKeptAside) {
    write_bytes(data_dir() / "local-transcriptions" / "index.json", "{not json");
    EXPECT_EQ(get("/some-id").status, 404);
    bool preserved = false;
    for (const auto& entry : fs::directory_iterator(data_dir() / "local-transcriptions"))
        preserved |= entry.path().filename().string().starts_with("index.json.corrupt-");
    EXPECT_TRUE(preserved);
}

// A lookup against a collection folder that does not exist must not create it as a side effect.
TEST_F(LocalMediaTest, MissingCollectionIsNotCreated) {
    EXPECT_EQ(get("/some-id").status, 404);
    EXPECT_FALSE(fs::exists(data_dir() / "local-transcriptions"));
}

// Opening a FIFO for reading blocks until a writer appears, so serving one would hang; a folder
// named like an image is refused the same way.
TEST_F(LocalMediaTest, FoldersAndFifosAreNotMedia) {
    fs::create_directories(staging() / "folder.png");
    ASSERT_EQ(::mkfifo((staging() / "pipe.wav").c_str(), 0600), 0);
    EXPECT_EQ(get("/staging:folder.png").status, 404);
    EXPECT_EQ(get("/staging:pipe.wav").status, 404);
}

// resize_file grows the file to 5 << 30 = 5368709120 bytes of zeros, without writing them on
// filesystems that keep sparse files. The range starts at 4294967296 = 2^32, so the offset and the
// total must be handled as 64-bit values; the inclusive end 4294967305 makes 10 bytes.
TEST_F(LocalMediaTest, HugeSparseFileServesRangesPastFourGiB) {
    const fs::path file = staging() / "huge.wav";
    write_bytes(file, "");
    fs::resize_file(file, (5ull << 30));
    auto back = get_range("/staging:huge.wav", "bytes=4294967296-4294967305");
    EXPECT_EQ(back.status, 206);
    EXPECT_EQ(back.header("content-range"), "bytes 4294967296-4294967305/5368709120");
    EXPECT_EQ(back.body, std::string(10, '\0'));
}

// A transport reads some of the body, then takes the rest as a span of the file to send it
// with sendfile: together they are the requested bytes, none twice, none missing.
TEST_F(LocalMediaTest, TheRestTakenAsAFileSpanFollowsWhatWasRead) {
    const std::string file = numbered_bytes(30'000);
    write_bytes(staging() / "clip.wav", file);
    // 0 reads nothing first and 20000 reads the whole range, so these values cover both ends of
    // the split as well as reads that stop in between.
    for (std::size_t read_first : {0, 100, 4096, 6000, 20000}) {
        // A fresh response is served for each split, so what one round reads does not affect the
        // next.
        MediaResponse response = serve_local_media(paths(), "/staging:clip.wav", {{"range", "bytes=1000-20999"}});
        ASSERT_EQ(response.status, 206);
        ASSERT_TRUE(response.body);
        std::string body(read_first, '\0');
        // read may return fewer bytes than asked, so it loops until read_first bytes have arrived.
        for (std::size_t have = 0; have < read_first;) {
            auto got = response.body->read(std::span<char>(body).subspan(have));
            ASSERT_TRUE(got && *got > 0) << read_first;
            have += *got;
        }
        EXPECT_EQ(body, file.substr(1000, read_first));
        auto rest = response.body->take_file_rest();
        if (read_first == 20000) {
            // Once all 20000 bytes have been read there is no rest left to take.
            EXPECT_FALSE(rest);
        } else {
            ASSERT_TRUE(rest) << read_first;
            // For read_first 4096 the rest starts at 1000 + 4096 = 5096 and runs 20000 - 4096 =
            // 15904 bytes, up to the end of the range at 20999.
            EXPECT_EQ(rest->offset, 1000 + read_first);
            EXPECT_EQ(rest->length, 20000 - read_first);
        }
        // After the rest is taken, or the range is fully read, a further read returns 0 bytes
        // instead of those bytes again.
        char after[16];
        auto nothing = response.body->read(after);
        ASSERT_TRUE(nothing);
        EXPECT_EQ(*nothing, 0u) << read_first;
    }
}

TEST_F(LocalMediaTest, FileThatShrinksWhileStreamingFailsTheBody) {
    const fs::path file = staging() / "shrinking.wav";
    write_bytes(file, numbered_bytes(300'000));
    MediaResponse response = serve_local_media(paths(), "/staging:shrinking.wav", {});
    ASSERT_EQ(response.status, 200);
    // The file shrinks after the response already promised 300000 bytes, so read_whole must see a
    // failed read, not a short body that ends cleanly.
    fs::resize_file(file, 10);
    auto back = testing::read_whole(std::move(response));
    EXPECT_TRUE(back.body_failed);
}

}  // namespace
}  // namespace quarn::local_media
