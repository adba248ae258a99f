// Saving, listing and deleting notes through their commands: what is stored, which files move,
// and which ids and paths never reach the file system.
#include <future>
#include <regex>

#include "inspiration/inspiration_test_support.h"
#include "store/store.h"

namespace quarn::inspiration::testing {
namespace {

// Every case here runs on a freshly launched application with its own data folder.
class Records : public InspirationTest {};

TEST_F(Records, ANewNoteWithTextTagsAndAMemo) {
    const fs::path memo_file = memo();
    // The text arrives padded with blanks and a newline so that trimming is visible. The unknown
    // "ignored" key shows that input fields outside the accepted set are dropped.
    json saved = save({{"text", "  first idea \n"},
                       {"tags", {"work"}},
                       {"sensitivity", "private"},
                       {"version", 3},
                       {"pendingAudioPath", memo_file.string()},
                       {"pendingAudioDurationMs", 1500},
                       {"ignored", true}});
    const std::string id = saved["id"];
    // The id is "inspiration:" followed by a lowercase version-4 UUID. The regex pins the version
    // digit 4 and the variant digit 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("inspiration:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(saved["text"], "first idea");
    EXPECT_EQ(saved["tags"], json({"work"}));
    EXPECT_EQ(saved["transcriptStatus"], "none");
    EXPECT_EQ(saved["createdAt"], saved["updatedAt"]);
    EXPECT_EQ(saved["audio"], json({{"file", "audio.wav"}, {"durationMs", 1500}}));
    // A new note takes neither sensitivity nor version, and nothing unknown.
    EXPECT_FALSE(saved.contains("sensitivity"));
    EXPECT_FALSE(saved.contains("version"));
    EXPECT_FALSE(saved.contains("ignored"));
    // substr(12) removes the 12-character "inspiration:" prefix, so the media folder is named by
    // the bare UUID.
    const fs::path folder = media() / id.substr(12);
    EXPECT_EQ(read_bytes(folder / "audio.wav"), "RIFF-memo");
    // Saving moves the memo into the note's folder and then removes the capture folder it came
    // from.
    EXPECT_FALSE(fs::exists(memo_file.parent_path())) << "the capture folder goes";
    EXPECT_EQ(stored(), std::vector<json>{saved});
    EXPECT_EQ(ok("inspiration_list"), json::array({saved}));

    // The second save keeps the memo and takes the fields an existing note accepts.
    const fs::path second = memo("capture-11111111-2222-4333-8444-555555555555");
    // Tags are left out here, yet the answer still carries "work". Fields missing from a later
    // save keep their stored values.
    json again = save({{"id", id},
                       {"text", "   "},
                       {"sensitivity", "private"},
                       {"aiContextEnabled", false},
                       {"version", 2.5},
                       {"pendingAudioPath", second.string()}});
    // Blank text trims to "" and is accepted on this existing note, which already holds a memo.
    EXPECT_EQ(again["text"], "");
    EXPECT_EQ(again["tags"], json({"work"}));
    EXPECT_EQ(again["sensitivity"], "private");
    EXPECT_EQ(again["aiContextEnabled"], false);
    EXPECT_FALSE(again.contains("version"));
    // The first memo stays attached, and the second pendingAudioPath is not moved.
    EXPECT_EQ(again["audio"], saved["audio"]);
    EXPECT_EQ(again["createdAt"], saved["createdAt"]);
    EXPECT_TRUE(fs::exists(second)) << "a second memo is left where it is";
}

// Each invalid input is paired with the exact error text the save must answer. The cases cover a
// non-object input, blank text, empty ids, ids with slashes and "..", and a memo path from outside
// the app.
TEST_F(Records, RefusalsOfTheInput) {
    struct Case {
        json input;
        std::string error;
    };
    const Case cases[] = {
        {json::array(), "Inspiration must be an object"},
        {{{"text", " \t "}}, "Inspiration text, image or audio is required"},
        {{{"text", "x"}, {"id", "inspiration:"}}, "Invalid inspiration id"},
        {{{"text", "x"}, {"id", "inspiration:../x"}}, "Invalid inspiration id"},
        {{{"text", "x"}, {"id", "a/b"}}, "Invalid inspiration id"},
        {{{"text", "x"}, {"id", ".."}}, "Invalid inspiration id"},
        {{{"text", "x"}, {"pendingAudioPath", "/etc/passwd"}}, "Voice memo must come from Quarn's own capture folder"},
    };
    for (const Case& c : cases) EXPECT_EQ(error("inspiration_save", {{"inspiration", c.input}}), c.error) << c.input;
    // None of the refused saves leaves a record behind.
    EXPECT_TRUE(stored().empty());
}

// A memo is accepted only as audio.wav inside a capture-* folder under the media folder, and only
// if that file exists. The last case names such a folder with no file in it.
TEST_F(Records, MemosOnlyFromOwnCaptureFolders) {
    const fs::path elsewhere = root / "mine" / "audio.wav";
    write_bytes(elsewhere, "user's file");
    const fs::path not_capture = media() / "keep" / "audio.wav";
    write_bytes(not_capture, "x");
    const fs::path other_name = media() / "capture-x" / "other.wav";
    write_bytes(other_name, "x");
    // This path begins inside a capture folder, but its ".." parts climb back out of the media
    // folder.
    const fs::path escaping = media() / "capture-y" / ".." / ".." / ".." / "mine" / "audio.wav";
    for (const fs::path& path : {elsewhere, not_capture, other_name, escaping, media() / "capture-z" / "audio.wav"})
        EXPECT_EQ(error("inspiration_save", {{"inspiration", {{"text", "t"}, {"pendingAudioPath", path.string()}}}}),
                  "Voice memo must come from Quarn's own capture folder")
            << path;
    // A refused path is never moved or changed.
    EXPECT_EQ(read_bytes(elsewhere), "user's file");
    // An empty path counts as none.
    EXPECT_FALSE(save({{"text", "t"}, {"pendingAudioPath", ""}}).contains("audio"));
}

TEST_F(Records, ImagesKeptPendingAndRemoved) {
    const fs::path picked = root / "pictures" / "a.PNG";
    write_bytes(picked, "png bytes");
    // The third pending entry has no sourcePath and produces no image. The second names a file
    // that does not exist yet.
    json pending = {{{"sourcePath", picked.string()}, {"width", 10}, {"height", 20}},
                    {{"sourcePath", (root / "pictures" / "b.we!rd").string()}},
                    {{"width", 1}}};
    // The second picked file does not exist: the save fails after the first was copied.
    EXPECT_EQ(error("inspiration_save", {{"inspiration", {{"id", "note-1"}, {"pendingImages", pending}}}}),
              "No such file or directory (os error 2)");
    // The failed save stores no record, even though one copied file stays on disk.
    EXPECT_TRUE(stored().empty());
    write_bytes(root / "pictures" / "b.we!rd", "odd");
    json saved = save({{"id", "note-1"}, {"pendingImages", pending}});
    // img-1.png was left by the failed save: the new image takes the next free name.
    EXPECT_EQ(saved["images"], json::parse(R"([{"file":"img-2.png","height":20,"width":10},{"file":"img-2.img"}])"));
    const fs::path folder = media() / "note-1";
    EXPECT_EQ(read_bytes(folder / "img-2.png"), "png bytes");
    // A file picked from outside the app is copied, while a staged file, further down, is moved.
    EXPECT_TRUE(fs::exists(picked)) << "a picked file is copied";

    // A staged image moves; the kept list drops img-2.img, whose file goes, and unusable names are skipped.
    const fs::path staged = staging() / "paste-1.gif";
    write_bytes(staged, "gif");
    // The kept entry asks for width 99, but its stored width and height come back. The entries
    // "../x" and one without a file are skipped.
    json next = save({{"id", "note-1"},
                      {"images", {{{"file", "img-2.png"}, {"width", 99}}, {{"file", "../x"}}, {{"nofile", 1}}}},
                      {"pendingImages", {{{"sourcePath", staged.string()}}}}});
    EXPECT_EQ(next["images"], json::parse(R"([{"file":"img-2.png","height":20,"width":10},{"file":"img-2.gif"}])"));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(read_bytes(folder / "img-2.gif"), "gif");
    EXPECT_FALSE(fs::exists(folder / "img-2.img"));
    // Files in the note's folder that the kept list does not name are deleted, including the
    // img-1.png left over from the failed save.
    EXPECT_FALSE(fs::exists(folder / "img-1.png")) << "not in the list";

    // Without the images key nothing is removed.
    write_bytes(folder / "img-9.png", "x");
    // A save without an images key leaves every file in the folder alone, even ones the record
    // does not list.
    save({{"id", "note-1"}, {"text", "t"}});
    EXPECT_TRUE(fs::exists(folder / "img-9.png"));
}

TEST_F(Records, ListingOrderAndDelete) {
    json a = save({{"text", "a"}});
    json b = save({{"text", "b"}});
    // This record goes straight into the store without the save command, so it has no timestamps
    // and no media folder. It lists after the two saved notes.
    ASSERT_TRUE(local_store::upsert_record(application().app.paths(), kCollection, {{"id", "inspiration:plain"}, {"text", "c"}}));
    json listed = ok("inspiration_list");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[2]["id"], "inspiration:plain");

    // A subfolder makes the note's folder non-empty, so delete has to remove it together with its
    // contents.
    fs::create_directories(media() / a["id"].get<std::string>().substr(12) / "x");
    EXPECT_EQ(ok("inspiration_delete", {{"id", a["id"]}}), nullptr);
    EXPECT_FALSE(fs::exists(media() / a["id"].get<std::string>().substr(12)));
    // Deleting an unknown id is not an error: the answer is null, just as for a real delete.
    EXPECT_EQ(ok("inspiration_delete", {{"id", "inspiration:none"}}), nullptr);
    EXPECT_EQ(ok("inspiration_list").size(), 2u);
}

TEST_F(Records, HostileIdsDeleteNoFolder) {
    fs::create_directories(media() / "other");
    write_bytes(data() / "keep.txt", "x");
    // Each of these ids would resolve to the media folder itself, above it, or to no plain UUID.
    // Delete answers null for all of them and removes neither the sibling folder nor a file in the
    // data folder.
    for (const char* id : {"inspiration:", "inspiration:..", "inspiration:.", "..", "inspiration:../..", "a/b", "/"}) {
        EXPECT_EQ(ok("inspiration_delete", {{"id", id}}), nullptr) << id;
        EXPECT_TRUE(fs::exists(media() / "other")) << id;
        EXPECT_TRUE(fs::exists(data() / "keep.txt")) << id;
    }
}

TEST_F(Records, ATranscriptWrittenDuringASaveIsKept) {
    json saved = save({{"text", "t"}});
    const std::string id = saved["id"];
    // The transcript fields are written to the store directly, outside the save command.
    ASSERT_TRUE(local_store::patch_record(application().app.paths(), kCollection, id,
                                          {{"transcriptStatus", "completed"}, {"transcript", "hello"}}));
    // This save carries no transcript fields. The result shows it updates the stored record rather
    // than replacing it with only the fields it sent.
    json again = save({{"id", id}, {"text", "changed"}});
    EXPECT_EQ(again["transcript"], "hello");
    EXPECT_EQ(again["transcriptStatus"], "completed");
    EXPECT_EQ(again["text"], "changed");
}

// Six saves of the same note run at once, each on its own thread, and each adds one picked image.
TEST_F(Records, ConcurrentSavesOfOneNoteKeepEveryImage) {
    json saved = save({{"text", "t"}});
    const std::string id = saved["id"];
    std::vector<std::future<shell::ReplyOutcome>> calls;
    for (int i = 0; i < 6; ++i) {
        const fs::path file = root / "pics" / ("p" + std::to_string(i) + ".png");
        write_bytes(file, std::to_string(i));
        calls.push_back(std::async(std::launch::async, [this, id, file] {
            return invoke("inspiration_save", {{"inspiration", {{"id", id}, {"pendingImages", {{{"sourcePath", file.string()}}}}}}});
        }));
    }
    for (auto& c : calls) EXPECT_TRUE(c.get().ok);
    // Each save replaces the list with its own image, but no file was overwritten.
    std::set<std::string> contents;
    // Each picture holds its own index as content. Six distinct contents in the folder means no
    // two saves chose the same file name.
    for (const auto& entry : fs::directory_iterator(media() / id.substr(12))) contents.insert(read_bytes(entry.path()));
    EXPECT_EQ(contents.size(), 6u);
}

TEST_F(Records, TheVaultMirrorsSavesAndDeletes) {
    const fs::path vault = root / "vault";
    // The vault config in the data folder switches mirroring on and points it at a folder inside
    // the test root.
    write_bytes(data() / "local-vault" / "config.json",
                json({{"enabled", true}, {"path", vault.string()}}).dump());
    json saved = save({{"text", "vault idea"}});
    // This returns an empty list while the Journal folder does not exist yet.
    auto notes = [&] {
        std::vector<fs::path> found;
        if (fs::exists(vault / "Journal"))
            for (const auto& entry : fs::directory_iterator(vault / "Journal")) found.push_back(entry.path());
        return found;
    };
    ASSERT_EQ(notes().size(), 1u);
    EXPECT_NE(read_bytes(notes()[0]).find("vault idea"), std::string::npos);
    // Deleting the note also removes its mirrored file from the vault.
    ok("inspiration_delete", {{"id", saved["id"]}});
    EXPECT_TRUE(notes().empty());
}

}  // namespace
}  // namespace quarn::inspiration::testing
