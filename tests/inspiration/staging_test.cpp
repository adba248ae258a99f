// Staged images and media addresses: the extension by content or by name, the size cap, the
// fixed refusals, and the addresses as the local-media scheme serves them.
#include <regex>

#include "core/text.h"
#include "inspiration/inspiration_test_support.h"
#include "local_media/local_media.h"

namespace quarn::inspiration::testing {
namespace {

class Staging : public InspirationTest {
protected:
    // The bytes go in as the raw call body, not as JSON, straight through the invoke path. The
    // test then waits on the promise that the reply fills. Both outcomes come back as ok plus the
    // parsed value.
    json paste(std::string_view bytes) {
        shell::Bytes body(bytes.begin(), bytes.end());
        auto answered = std::make_shared<std::promise<shell::ReplyOutcome>>();
        auto future = answered->get_future();
        application().invoke_path.invoke(
            shell::Call{"inspiration_stage_image", body, {}, "main",
                        shell::testing::waiting_reply("inspiration_stage_image", answered)},
            true);
        auto answer = shell::testing::wait_for(future);
        return json{{"ok", answer.ok}, {"value", json::parse(answer.json)}};
    }
};

// Known leading bytes pick the extension. Empty, one-byte and unrecognised input all fall back to
// img.
TEST(ImageMagic, ExtensionsByContent) {
    const std::pair<std::string, std::string> cases[] = {
        {"\xFF\xD8\xFF", "jpg"},
        {std::string("\x89PNG", 4), "png"},
        {"GIF89a", "gif"},
        {"RIFF\0\0\0\0WEBP", "img"},  // 12 bytes
        {std::string("RIFF\0\0\0\0WEBPx", 13), "webp"},
        {"BM", "bmp"},
        {std::string("\0\0\0\x18" "ftypheic\0\0\0\0\0\0\0\0", 20), "heic"},
        {"B", "img"},
        {"", "img"},
        {"plain text here", "img"},
    };
    for (const auto& [bytes, extension] : cases) EXPECT_EQ(image_extension_from_magic(bytes), extension) << bytes;
}

TEST_F(Staging, PastedBytes) {
    json staged = paste(std::string("\x89PNG\r\n", 6));
    ASSERT_TRUE(staged["ok"]) << staged;
    const std::string path = staged["value"]["path"];
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex("paste-[0-9a-f-]{36}\\.png")));
    EXPECT_EQ(fs::path(path).parent_path(), staging());
    // In the address, ':' is percent-encoded as %3A and '-' as %2D.
    EXPECT_TRUE(staged["value"]["url"].get<std::string>().starts_with("local-media://localhost/staging%3Apaste%2D"));
    EXPECT_EQ(read_bytes(path), std::string("\x89PNG\r\n", 6));

    EXPECT_EQ(paste(""), json({{"ok", false}, {"value", "Image payload is empty"}}));
    // A JSON body is refused; this command takes only raw bytes.
    EXPECT_EQ(error("inspiration_stage_image", {{"bytes", "x"}}), "Image payload must be raw bytes");
    // One byte over kMaxImageBytes is enough to be refused.
    EXPECT_EQ(paste(std::string(kMaxImageBytes + 1, 'x')), json({{"ok", false}, {"value", "Image is larger than 32 MB"}}));
}

TEST_F(Staging, PickedFiles) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string extension;
    };
    // A usable extension in the name wins and is lowercased, so JPEG stays jpeg rather than
    // becoming jpg. Names with no usable extension fall back to the content.
    const Case cases[] = {
        {"photo.Png", "anything", "png"},
        {"noext", "\xFF\xD8\xFF\xE0", "jpg"},
        {"a.we!rd", "GIF89a", "gif"},
        {"pic.JPEG", "x", "jpeg"},
    };
    for (const Case& c : cases) {
        const fs::path file = root / "picked" / c.name;
        write_bytes(file, c.bytes);
        json staged = ok("inspiration_stage_image_from_path", {{"path", file.string()}});
        const fs::path path = staged["path"].get<std::string>();
        EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("pick-[0-9a-f-]{36}\\." + c.extension)))
            << path;
        EXPECT_EQ(read_bytes(path), c.bytes);
        EXPECT_EQ(read_bytes(file), c.bytes) << "the picked file stays";
    }
    // An empty picked file is refused. A missing one fails with the system's error text.
    write_bytes(root / "picked" / "empty.png", "");
    EXPECT_EQ(error("inspiration_stage_image_from_path", {{"path", (root / "picked" / "empty.png").string()}}),
              "Image file is empty");
    EXPECT_EQ(error("inspiration_stage_image_from_path", {{"path", (root / "picked" / "none.png").string()}}),
              "No such file or directory (os error 2)");
}

// Both commands refuse with fixed text on this host.
TEST_F(Staging, FixedRefusals) {
    EXPECT_EQ(error("inspiration_stage_image_from_clipboard"), "剪贴板图片暂仅支持 macOS");
    EXPECT_EQ(error("inspiration_capture_from_iphone"), "iPhone 相机仅支持 macOS");
}

TEST_F(Staging, AddressesAreServedByTheMediaScheme) {
    const fs::path memo_file = memo();
    const fs::path picked = root / "p.png";
    write_bytes(picked, "png");
    json saved = save({{"pendingAudioPath", memo_file.string()}, {"pendingImages", {{{"sourcePath", picked.string()}}}}});
    const std::string id = saved["id"];
    const std::string audio = ok("inspiration_audio_url", {{"id", id}});
    const std::string image = ok("inspiration_image_url", {{"id", id}, {"file", "img-1.png"}});
    // The audio address is the local-media prefix followed by the whole id, with ':' and '-'
    // percent-encoded.
    EXPECT_EQ(audio, "local-media://localhost/" + core::replace_all(core::replace_all(id, ":", "%3A"), "-", "%2D"));
    // The image address appends "/img-1.png", with '/', '-' and '.' encoded as %2F, %2D and %2E.
    EXPECT_EQ(image, audio + "%2Fimg%2D1%2Epng");
    // An unknown id gives null instead of an error.
    EXPECT_EQ(ok("inspiration_audio_url", {{"id", "inspiration:none"}}), nullptr);
    EXPECT_EQ(ok("inspiration_image_url", {{"id", "inspiration:none"}, {"file", "x"}}), nullptr);

    // The body is read in 4 KB pieces until a read fails or returns zero bytes, and the status
    // comes back with it.
    auto served = [&](const std::string& url) {
        auto response = local_media::serve_local_media(application().app.paths(), url, {});
        std::string body;
        char buffer[4096];
        while (response.body) {
            auto got = response.body->read(buffer);
            if (!got || *got == 0) break;
            body.append(buffer, *got);
        }
        return std::pair{response.status, body};
    };
    EXPECT_EQ(served(audio), std::pair(200, std::string("RIFF-memo")));
    EXPECT_EQ(served(image), std::pair(200, std::string("png")));
    json staged = ok("inspiration_stage_image_from_path", {{"path", picked.string()}});
    // A staged image's address is served the same way as a saved note's media.
    EXPECT_EQ(served(staged["url"]), std::pair(200, std::string("png")));
}

}  // namespace
}  // namespace quarn::inspiration::testing
