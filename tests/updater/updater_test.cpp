// The updater's plug-in commands against a local HTTPS server signed by the test CA, with packages
// signed by Debian's minisign under throwaway keys.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "shell/startup_test_support.h"
#include "support/http_server.h"
#include "support/peer.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "updater/updater.h"

namespace quarn::updater {
namespace {

namespace fs = std::filesystem;
using quarn::testing::HttpReply;
using quarn::testing::RecordedRequest;
using quarn::testing::ScriptedHttpServer;
using Parsed = nlohmann::ordered_json;

const std::string kOldProgram = "#!/bin/sh\necho old\n";
// About 200 KB, so the download arrives in several chunks and yields at least one Progress event
// between Started and Finished.
const std::string kNewProgram = "#!/bin/sh\necho new version\n" + std::string(200000, '#') + "\n";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A minisign key pair in a folder, and signatures made with it.
struct SigningKey {
    fs::path dir;
    bool made = false;

    explicit SigningKey(fs::path folder) : dir(std::move(folder)) {
        // -W makes a key without a password, so no input is needed. PATH is limited to the system
        // folders, and made stays false when minisign fails; SetUp asserts on it.
        made = quarn::testing::run_program({"minisign", "-G", "-W", "-p", (dir / "key.pub").string(), "-s",
                                            (dir / "key.sec").string()},
                                           {{"PATH", "/usr/bin:/bin"}}, "", std::chrono::seconds(30))
                   .exit_code == 0;
    }
    // The configured form: the base64 of the key file.
    std::string pubkey() const { return core::base64_encode(read_file(dir / "key.pub")); }
    // The .minisig text of `bytes`; legacy: the "Ed" form, else the pre-hashed "ED".
    std::string sign(std::string_view bytes, bool legacy = false) const {
        // Each call overwrites package and package.minisig in the key's folder. The returned text
        // is read back from the file minisign wrote.
        write_file(dir / "package", bytes);
        std::vector<std::string> argv{"minisign", "-S", "-s", (dir / "key.sec").string(), "-m", (dir / "package").string(),
                                      "-x", (dir / "package.minisig").string(), "-t", "quarn test package"};
        if (legacy) argv.push_back("-l");
        auto done = quarn::testing::run_program(argv, {{"PATH", "/usr/bin:/bin"}}, "", std::chrono::seconds(30));
        EXPECT_EQ(done.exit_code, 0);
        return read_file(dir / "package.minisig");
    }
};

class UpdaterTest : public shell::testing::LaunchedApp {
protected:
    void SetUp() override {
        // Without minisign the whole test is skipped, or failed when peers are required, before
        // anything is written.
        if (!quarn::testing::program_on_path("minisign")) QUARN_PEER_MISSING("minisign is not installed");
        ASSERT_TRUE(key.made) << "minisign could not make a key";
        write_file(executable, kOldProgram);
        // The executable starts as the old program with 0755 permissions; every successful install
        // must replace its contents.
        fs::permissions(executable, fs::perms(0755));
    }

    // What the server answers: the document (status 204 when empty) and the package.
    struct Served {
        std::mutex mutex;
        std::string document;
        std::string package;
        std::optional<HttpReply> package_reply;
    };
    void serve(bool plain = false) {
        // Captures a copy of the shared_ptr, so the route keeps Served alive as long as the server
        // holds it.
        auto route = [served = served](const RecordedRequest& request) {
            std::lock_guard lock(served->mutex);
            if (request.path() == "/updates/latest.json")
                return served->document.empty() ? HttpReply::status_only(204)
                                                : HttpReply::ok(served->document, "application/json");
            if (request.path() == "/quarn-new")
                return served->package_reply ? *served->package_reply : HttpReply::ok(served->package);
            return HttpReply::status_only(404);
        };
        // Plain serving has no TLS identity; it is used to show the updater refuses http.
        if (plain)
            server.emplace(route);
        else
            server.emplace(route, ca.issue_for_loopback());
    }
    void offer(std::string doc, std::string package, std::optional<HttpReply> reply = std::nullopt) {
        std::lock_guard lock(served->mutex);
        served->document = std::move(doc);
        served->package = std::move(package);
        served->package_reply = std::move(reply);
    }
    std::shared_ptr<Served> served = std::make_shared<Served>();

    // The signature field holds the base64 of the .minisig text. With platforms the entry sits
    // under "linux-x86_64"; without them its url and signature are merged into the top level.
    std::string document(const std::string& version, const std::string& signature, bool platforms = true) const {
        Parsed entry{{"url", server->url("/quarn-new")}, {"signature", core::base64_encode(signature)}};
        Parsed doc{{"version", version}, {"notes", "Faster and kinder."}, {"pub_date", "2026-12-01T00:00:00Z"}};
        if (platforms)
            doc["platforms"] = Parsed{{"linux-x86_64", entry}};
        else
            doc.update(entry);
        return doc.dump();
    }

    // serve() must run first because the endpoint is taken from the server's URL. The current
    // version is 1.2.0, against which every offered version is compared.
    void start(std::string pubkey) {
        Settings settings;
        settings.endpoint = server->url("/updates/latest.json");
        settings.pubkey = std::move(pubkey);
        settings.current_version = "1.2.0";
        settings.executable = executable;
        settings.client.extra_ca_pem = ca.certificate_pem();
        register_commands_with(*registry, settings);
        ASSERT_TRUE(launch());
    }

    // A promise is fulfilled when the reply arrives. After 60 s without one, the test fails and
    // returns a default outcome.
    shell::ReplyOutcome invoke(const std::string& command, json::Json body = json::Json::object()) {
        auto answered = std::make_shared<std::promise<shell::ReplyOutcome>>();
        auto future = answered->get_future();
        application().invoke_path.invoke(
            shell::Call{command, std::move(body), {}, "main", shell::testing::waiting_reply(command, answered)}, true);
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << command << " gave no answer";
            return {};
        }
        return future.get();
    }

    // Collects payloads sent to the main window on one channel, whose records carry details
    // beginning "<channel>:".
    std::vector<Parsed> messages(std::uint32_t channel) const {
        std::vector<Parsed> found;
        for (const auto& record : windows->records())
            if (record.action == "channel" && record.label == "main" && record.detail.starts_with(fmt::format("{}:", channel)))
                found.push_back(Parsed::parse(record.payload));
        return found;
    }

    // check, then download_and_install on channel 7: the install's outcome.
    shell::ReplyOutcome check_and_install() {
        auto found = invoke("plugin:updater|check");
        EXPECT_TRUE(found.ok) << found.json;
        auto rid = Parsed::parse(found.json)["rid"];
        // The rid from check identifies the update that download_and_install fetches.
        return invoke("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:7"}});
    }

    quarn::testing::TempDir temp{"quarn-updater"};
    SigningKey key{temp.path()};
    fs::path executable = temp.path() / "bin" / "quarn";
    // Members initialize in declaration order: the temporary folder comes first, then the key
    // inside it and the bin folder, so the executable's folder exists before SetUp writes it.
    bool made_bin = fs::create_directories(temp.path() / "bin");
    quarn::testing::TestCa ca = quarn::testing::TestCa::create();
    std::optional<ScriptedHttpServer> server;
};

TEST_F(UpdaterTest, NewerVersionIsFoundVerifiedAndInstalled) {
    serve();
    start(key.pubkey());
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "Ed" : "ED");
        // Restored to the old program each round, so the second install has something to replace.
        write_file(executable, kOldProgram);
        // The legacy form also comes in a document without platforms.
        offer(document("1.3.0", key.sign(kNewProgram, legacy), legacy), kNewProgram);
        // A different channel per round keeps the first install's events out of the second's
        // count.
        const std::uint32_t channel = legacy ? 8 : 7;
        auto found = invoke("plugin:updater|check");
        ASSERT_TRUE(found.ok) << found.json;
        Parsed update = Parsed::parse(found.json);
        EXPECT_EQ(update.dump(), Parsed({{"rid", update["rid"]}, {"version", "1.3.0"}, {"currentVersion", "1.2.0"},
                                         {"date", "2026-12-01T00:00:00Z"}, {"body", "Faster and kinder."}})
                                     .dump());
        auto installed = invoke("plugin:updater|download_and_install", {{"rid", update["rid"]}, {"onEvent", fmt::format("__CHANNEL__:{}", channel)}});
        ASSERT_TRUE(installed.ok) << installed.json;
        EXPECT_EQ(read_file(executable), kNewProgram);
        EXPECT_TRUE((fs::status(executable).permissions() & fs::perms::owner_exec) != fs::perms::none);
        auto events = messages(channel);
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front().dump(), Parsed({{"event", "Started"}, {"data", {{"contentLength", kNewProgram.size()}}}}).dump());
        std::size_t total = 0;
        // Every event between the first and the last must be Progress, and their chunk lengths
        // must add up to the package size.
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i]["event"], "Progress");
            total += events[i]["data"]["chunkLength"].get<std::size_t>();
        }
        EXPECT_EQ(total, kNewProgram.size());
        EXPECT_EQ(events.back().dump(), Parsed({{"event", "Finished"}}).dump());
    }
}

TEST_F(UpdaterTest, NoUpdateOrAnOlderOneAnswersNull) {
    serve();
    start(key.pubkey());
    // Covers an empty document (answered 204), an equal version, an older one, a pre-release of
    // the current version and a "v"-prefixed string; each gives null.
    for (std::string version : {"", "1.2.0", "1.1.9", "1.2.0-rc.1", "v1.2.0"}) {
        SCOPED_TRACE(version);
        offer(version.empty() ? "" : document(version, key.sign(kNewProgram)), kNewProgram);
        auto found = invoke("plugin:updater|check");
        EXPECT_TRUE(found.ok);
        EXPECT_EQ(found.json, "null");
    }
}

// Splits on newlines, edits one line by zero-based index (at() throws if it is out of range) and
// rejoins with a newline after every line.
std::string edit_line(std::string text, std::size_t line, const std::function<void(std::string&)>& edit) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    edit(lines.at(line));
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

TEST_F(UpdaterTest, BadPackagesAreRefusedAndNothingIsInstalled) {
    struct Case {
        std::string name;
        std::function<std::string()> signature;
        std::string package;
        std::optional<HttpReply> reply;
        std::string error;
    };
    fs::create_directories(temp.path() / "other");
    SigningKey other{temp.path() / "other"};
    std::vector<Case> cases{
        {"tampered", [&] { return key.sign(kNewProgram); }, kNewProgram + "x", {}, "does not match its signature"},
        {"wrong key", [&] { return other.sign(kNewProgram); }, kNewProgram, {}, "signed with another key"},
        {"edited trusted comment",
         [&] { return edit_line(key.sign(kNewProgram), 2, [](std::string& l) { l += " and more"; }); }, kNewProgram, {},
         "trusted comment was altered"},
        {"truncated", [&] { return key.sign(kNewProgram); }, kNewProgram,
         [] {
             HttpReply cut = HttpReply::ok(kNewProgram);
             // The server sends 5,000 bytes of the package and then closes, so the download ends
             // short.
             cut.cut_after = 5000;
             cut.after = HttpReply::After::close;
             return cut;
         }(),
         "could not be downloaded"},
    };
    ASSERT_TRUE(other.made);
    serve();
    start(key.pubkey());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer(document("2.0.0", c.signature()), c.package, c.reply);
        auto installed = check_and_install();
        EXPECT_FALSE(installed.ok);
        EXPECT_NE(installed.json.find(c.error), std::string::npos) << installed.json;
        // After every refusal the executable still holds the old program.
        EXPECT_EQ(read_file(executable), kOldProgram);
    }
}

TEST_F(UpdaterTest, PlainHttpIsRefused) {
    serve(true);
    // Offered before start, but since no request may reach the server, the offer is never read.
    offer(document("2.0.0", key.sign(kNewProgram)), kNewProgram);
    start(key.pubkey());
    auto found = invoke("plugin:updater|check");
    EXPECT_FALSE(found.ok);
    EXPECT_NE(found.json.find("https only"), std::string::npos) << found.json;
    // Refused from the URL alone, before any connection is made.
    EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(UpdaterTest, AnUnwritableExecutableIsRefusedInPlainWords) {
    // Not even root can make a file beside this one.
    auto refused = install_package("/proc/version", kNewProgram);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Quarn cannot replace /proc/version"), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("package manager"), std::string::npos);
}

TEST(UpdaterInstall, RunningProgramIsThisTestsFile) {
    auto path = running_program_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(fs::exists(*path));
    // The running program's path is that of this test executable.
    EXPECT_EQ(path->filename(), "test_updater");
}

}  // namespace
}  // namespace quarn::updater
