// Cloud resources fetched from the fake as text or bytes, within their cap, and artifacts saved
// only where the user chose, through a temporary sibling.

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <future>

#include "core/clock.h"
#include "shell/shell.h"
#include "workbuddy_app.h"

namespace quarn::workbuddy::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinary("\x89PNG\r\n\x1a\n\xff\xfe\x00\x80", 12);

HttpReply route(const RecordedRequest& request) {
    const std::string path = request.path();
    if (path == "/text") return HttpReply::ok("hello é", "text/plain; charset=utf-8");
    if (path == "/missing") return HttpReply::status_only(404, "not here");
    if (path == "/binary") return HttpReply::ok(kBinary, "image/png");
    if (path == "/empty-type") return HttpReply::ok("x", "");
    if (path == "/odd-type") {
        HttpReply odd;
        odd.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/\x80plain\r\nContent-Length: 1\r\n\r\nx";
        return odd;
    }
    if (path == "/exact") return HttpReply::ok(std::string(kMaxBodyBytes, 'a'), "text/plain");
    if (path == "/over") return HttpReply::ok(std::string(kMaxBodyBytes + 1, 'a'), "application/octet-stream");
    if (path == "/drop") return HttpReply::drop();
    if (path == "/cut") {
        HttpReply cut = HttpReply::ok(std::string(10'000, 'c'));
        cut.cut_after = 2000;
        cut.after = HttpReply::After::close;
        return cut;
    }
    if (path == "/stall") return HttpReply::stall();
    if (path == "/stall-body") return HttpReply::headers_then_stall(100, "partial");
    return HttpReply::status_only(404);
}

class CloudResources : public WorkBuddyApp {
protected:
    void SetUp() override { start(route); }

    ReplyOutcome fetch(const std::string& url, bool binary, std::string token = "cloud-token") {
        return call("workbuddy_cloud_resource", {{"url", url}, {"token", token}, {"binary", binary}});
    }
    ReplyOutcome save(const json::Json& bytes, const fs::path& path) {
        return call("workbuddy_cloud_save_bytes", {{"bytes", bytes}, {"path", path.string()}});
    }
    void choose(const fs::path& path) { app().state<shell::SaveDialogChoices>()->remember(path); }
    fs::path data_dir() const { return *app().paths().app_data_dir(); }

    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const fs::path& file, std::string_view bytes) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
    static json::Json bytes_of(std::string_view text) {
        return json::Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    // The files in a folder, temporary siblings included.
    static std::vector<std::string> entries_of(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }
};

TEST_F(CloudResources, ResourcesComeAsTextOrBytesWithTheirStatusAndType) {
    struct Row {
        std::string path;
        bool binary;
        std::string answer;  // the result, or the error text
        bool ok = true;
    } rows[] = {
        {"/text", false, R"({"status":200,"body":"hello é","bytes":null,"mimeType":"text/plain; charset=utf-8"})"},
        {"/text", true, R"({"status":200,"body":null,"bytes":[104,101,108,108,111,32,195,169],"mimeType":"text/plain; charset=utf-8"})"},
        {"/missing", false, R"({"status":404,"body":"not here","bytes":null,"mimeType":null})"},
        {"/binary", true, R"({"status":200,"body":null,"bytes":[137,80,78,71,13,10,26,10,255,254,0,128],"mimeType":"image/png"})"},
        {"/binary", false, "WorkBuddy resource is not UTF-8", false},
        {"/empty-type", false, R"({"status":200,"body":"x","bytes":null,"mimeType":""})"},
        {"/odd-type", false, R"({"status":200,"body":"x","bytes":null,"mimeType":null})"},
        {"/over", true, "WorkBuddy resource exceeds 32 MB", false},
        {"/drop", false, "WorkBuddy resource request failed", false},
        {"/cut", false, "WorkBuddy resource interrupted", false},
    };
    for (const Row& row : rows) {
        auto fetched = fetch("https://box.sandbox.test" + row.path, row.binary);
        EXPECT_EQ(fetched.json, row.ok ? row.answer : error_json(row.answer)) << row.path << " binary " << row.binary;
    }
    auto request = server->requests().at(0);
    EXPECT_EQ(request.header("authorization"), "Bearer cloud-token");
    EXPECT_EQ(request.header("host"), "box.sandbox.test");
    EXPECT_EQ(fetch("https://box.sandbox.test:8443/text", false).json, error_json("untrusted WorkBuddy cloud URL"));
    EXPECT_EQ(fetch("box.sandbox.test/text", false).json, error_json("invalid WorkBuddy URL"));
}

TEST_F(CloudResources, ABodyOfExactlyTheCapComesWhole) {
    auto fetched = fetch("https://deep.run.agents.test/exact", false);
    ASSERT_TRUE(fetched.ok) << fetched.json.substr(0, 200);
    const std::string head = R"({"status":200,"body":")";
    EXPECT_TRUE(fetched.json.starts_with(head + "aaaa"));
    EXPECT_TRUE(fetched.json.ends_with(R"(aaa","bytes":null,"mimeType":"text/plain"})"));
    EXPECT_EQ(fetched.json.size(), head.size() + kMaxBodyBytes + std::string(R"(","bytes":null,"mimeType":"text/plain"})").size());
}

TEST_F(CloudResources, TheMinuteOfAFetchRunsOnCoresClock) {
    core::ManualClock clock;
    core::ScopedClock installed(clock);
    for (auto [path, error] : {std::pair{"/stall", "WorkBuddy resource request failed"},
                               std::pair{"/stall-body", "WorkBuddy resource interrupted"}}) {
        const std::size_t requests = server->request_count();
        auto pending = std::async(std::launch::async, [&, path] { return fetch(std::string("https://box.sandbox.test") + path, false); });
        ASSERT_TRUE(quarn::testing::eventually([&] { return server->request_count() > requests; }));
        std::this_thread::sleep_for(100ms);  // the head of /stall-body is on its way
        EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout) << path;
        clock.advance(61s);
        EXPECT_EQ(pending.get().json, error_json(error)) << path;
    }
}

TEST_F(CloudResources, ArtifactsGoOnlyWhereTheUserChoseAndReplaceWholly) {
    const fs::path folder = root / "Downloads";
    fs::create_directories(folder);
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    const fs::path own = data_dir() / "workbuddy";
    write(folder / "existing.png", "old content");
    fs::create_directories(folder / "a-folder");
    for (const fs::path& chosen : {folder / "new.png", folder / "existing.png", folder / "empty.bin",
                                   folder / "missing" / "x.png", folder / "a-folder", folder / "big.bin"})
        choose(chosen);
    fs::create_directories(own);
    fs::create_directory_symlink(outside, own / "link");

    const std::string over(kMaxBodyBytes + 1, 'o');
    constexpr std::string_view invalid = "invalid WorkBuddy artifact destination or size";
    constexpr std::string_view not_chosen = "WorkBuddy artifact destination was not chosen by the user";
    constexpr std::string_view not_saved = "WorkBuddy artifact could not be saved";
    struct Row {
        fs::path path;
        json::Json bytes;
        std::string_view error;  // empty: saved
    } rows[] = {
        {folder / "new.png", json::Json::array({1, 2, 3}), {}},
        {folder / "existing.png", bytes_of("new content"), {}},
        {folder / "empty.bin", json::Json::array(), {}},
        {own / "artifact.txt", bytes_of("mine"), {}},
        {"relative.png", bytes_of("x"), invalid},
        {folder / "a-folder/", bytes_of("x"), invalid},
        {folder / "..", bytes_of("x"), invalid},
        {folder / "big.bin", bytes_of(over), invalid},
        {folder / "not-chosen.png", bytes_of("x"), not_chosen},
        {own / "link" / "escape.png", bytes_of("x"), not_chosen},
        {own / ".." / "escape.png", bytes_of("x"), not_chosen},
        {folder / "missing" / "x.png", bytes_of("x"), not_saved},
        {folder / "a-folder", bytes_of("x"), not_saved},
    };
    for (const Row& row : rows) {
        auto saved = save(row.bytes, row.path);
        EXPECT_EQ(saved.json, row.error.empty() ? "null" : error_json(row.error)) << row.path;
    }
    EXPECT_EQ(read(folder / "new.png"), std::string("\x01\x02\x03"));
    EXPECT_EQ(read(folder / "existing.png"), "new content");
    EXPECT_TRUE(fs::exists(folder / "empty.bin"));
    EXPECT_EQ(fs::file_size(folder / "empty.bin"), 0u);
    EXPECT_EQ(read(own / "artifact.txt"), "mine");
    EXPECT_EQ(entries_of(folder), (std::vector<std::string>{"a-folder", "empty.bin", "existing.png", "new.png"}));
    EXPECT_TRUE(entries_of(outside).empty());
    EXPECT_FALSE(fs::exists(root / "relative.png"));
}

TEST_F(CloudResources, AWriteThatFailsMidwayLeavesTheOldFileAsItWas) {
    const fs::path folder = root / "Documents";
    write(folder / "report.pdf", "the old report");
    choose(folder / "report.pdf");
    // Files may grow to 64 KiB only: the write of 1 MiB stops a sixteenth of the way through.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    limit.rlim_cur = 64 << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto saved = save(bytes_of(std::string(1 << 20, 'n')), folder / "report.pdf");
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(saved.json, error_json("WorkBuddy artifact could not be saved"));
    EXPECT_EQ(read(folder / "report.pdf"), "the old report");
    EXPECT_EQ(entries_of(folder), std::vector<std::string>{"report.pdf"});
}

TEST_F(CloudResources, AnArtifactOfThirtyTwoMebibytesIsSavedFromItsArray) {
    const fs::path file = root / "large.bin";
    choose(file);
    std::vector<std::uint8_t> bytes(kMaxBodyBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    // As the bridge reads it: one binary value, never a node per number.
    auto saved = save(json::Json::binary(bytes), file);
    EXPECT_EQ(saved.json, "null");
    const std::string written = read(file);
    ASSERT_EQ(written.size(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), written.begin(),
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

}  // namespace
}  // namespace quarn::workbuddy::testing
