// A one-off `quarn invoke` runs beside a running application and so runs its one command alone:
// no recovery of jobs that another process runs, no MCP server on the configured port. The
// application (`quarn` without a display) still does both at its start.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/quarn_process.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/peer.h"
#include "support/session_bus.h"

namespace quarn::app {
namespace {

using nlohmann::json;
using testing::invoke;
using testing::QuarnProcess;
using testing::read_file;
using testing::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path transcriptions(const QuarnProcess& quarn) { return quarn.app_data() / "local-transcriptions" / "index.json"; }

// Reads the index file directly instead of through a command, so the test sees what is on disk.
// Parsing without exceptions turns an unreadable file into a discarded value, which is not an
// array and gives null. Otherwise it returns the first record with the id, or null if none has it;
// a record without an id counts as having "".
json stored_record(const QuarnProcess& quarn, const std::string& id) {
    auto records = json::parse(read_file(transcriptions(quarn)), nullptr, false);
    if (!records.is_array()) return nullptr;
    for (const auto& record : records)
        if (record.value("id", "") == id) return record;
    return nullptr;
}

// Everything the runs wrote to the daily log files.
std::string daily_logs(const QuarnProcess& quarn) {
    std::string text;
    std::error_code error;
    // The error_code overload makes a missing logs folder yield an empty string instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(quarn.app_data() / "logs", error)) text += read_file(entry.path());
    return text;
}

// True only when something listens on the loopback port and accepts the TCP connection.
bool accepts_connections(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// `quarn` on the data folder, ended by SIGTERM once `done` holds (at most 20 s).
template <typename Condition>
bool application_brings_about(QuarnProcess& quarn, Condition&& done) {
    // No arguments starts the application itself. SIGTERM is sent whether or not `done` held
    // within 20 s, so the process is always ended, and it must still exit with 0.
    quarn.start({});
    bool held = quarn::testing::eventually(done, 20s);
    quarn.signal(SIGTERM);
    auto ended = quarn.wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    return held;
}

TEST(QuarnInvokeOneOff, AJobThatAnotherProcessRunsStaysRunningTheApplicationRecoversIt) {
    QuarnProcess quarn;
    json running = {{"id", "local:q"}, {"title", "q.wav"}, {"status", "transcribing"}, {"progressPhase", "transcribing"}};
    json completed = {{"id", "local:c"}, {"status", "completed"}};
    write_file(transcriptions(quarn), json::array({running, completed}).dump());

    // A one-off call reports the "transcribing" job as it stands and leaves the file unchanged.
    EXPECT_EQ(invoke(quarn, "local_transcription_list"), json::array({running, completed}));
    EXPECT_EQ(invoke(quarn, "local_transcription_get", {{"id", "local:q"}}), running);
    EXPECT_EQ(stored_record(quarn, "local:q"), running);

    // Only the application marks the interrupted job as failed; the completed record below is left
    // as it was.
    EXPECT_TRUE(application_brings_about(quarn, [&] { return stored_record(quarn, "local:q").value("status", "") == "failed"; }));
    json recovered = stored_record(quarn, "local:q");
    EXPECT_EQ(recovered["progressPhase"], "failed");
    // The failed record carries a fixed message saying that transcription was interrupted and
    // asking for a retry.
    EXPECT_EQ(recovered["error"], "转写被中断，请重试");
    EXPECT_EQ(stored_record(quarn, "local:c"), completed);
}

TEST(QuarnInvokeOneOff, TheApplicationRemovesSessionFoldersWhoseCaptureNeverStarted) {
    QuarnProcess quarn;
    const fs::path recordings = quarn.app_data() / "live-translations" / "recovery";
    auto manifest = [](const std::string& id) {
        return json{{"sessionId", id}, {"title", "Standup"}, {"sourceLanguage", "en"}, {"targetLanguage", "zh"},
                    {"startedAt", "2026-03-01T09:00:00.000Z"}}
            .dump();
    };
    write_file(recordings / "never" / "session.json", manifest("never"));
    write_file(recordings / "crashed" / "session.json", manifest("crashed"));
    // Only "crashed" has captured audio: a 44-byte zero header and then 3200 bytes.
    write_file(recordings / "crashed" / "mic.wav", std::string(44, '\0') + std::string(3200, '\x01'));
    const json listed = json::array({{{"sessionId", "crashed"}, {"title", "Standup"}, {"startedAt", "2026-03-01T09:00:00.000Z"}}});

    // A folder with only session.json is not listed, even before anything removes it.
    EXPECT_EQ(invoke(quarn, "live_translation_recoveries"), listed);
    EXPECT_TRUE(fs::exists(recordings / "never")) << "a one-off call leaves the folders to the application";

    // The application removes the folder without audio and keeps the one with audio, which is
    // still listed afterwards.
    EXPECT_TRUE(application_brings_about(quarn, [&] { return !fs::exists(recordings / "never"); }));
    EXPECT_TRUE(fs::exists(recordings / "crashed" / "mic.wav"));
    EXPECT_EQ(invoke(quarn, "live_translation_recoveries"), listed);
}

TEST(QuarnInvokeOneOff, OpensNoMcpServerTheApplicationDoes) {
    QuarnProcess quarn;
    // The configuration command needs a keyring on a session bus, so the test starts a private one
    // under the data home and points the process at its bus.
    auto keyring = quarn::testing::PrivateKeyring::start(quarn.data_home() / "keyring");
    if (!keyring) QUARN_PEER_MISSING("no private keyring could be started: " + keyring.error());
    quarn.set_env("DBUS_SESSION_BUS_ADDRESS", (*keyring)->bus_address());

    std::uint16_t port = quarn::testing::free_port();
    json configured = invoke(quarn, "desktop_mcp_configure", {{"enabled", true}, {"port", port}, {"rotate", false}});
    ASSERT_EQ(configured["enabled"], true) << configured;
    // The configuring run may open a server, but it must have ended with that run, so the port is
    // free again.
    ASSERT_FALSE(accepts_connections(port)) << "the configuring run ended with its server";

    {
        // Held here, the port refuses any server: one that tried to start would say so.
        quarn::testing::SilentListener holder(port);
        // Confirms that the listener really holds the chosen port, so any server that tried to
        // bind it would fail.
        ASSERT_EQ(holder.port(), port);
        auto done = quarn.run({"invoke", "desktop_mcp_get"});
        ASSERT_EQ(done.exit_code, 0) << done.err;
        auto answer = json::parse(done.out);
        EXPECT_EQ(answer["enabled"], true);
        EXPECT_EQ(answer["port"], port);
        // A server attempt would leave "Local MCP" in standard error or the daily logs; neither
        // may contain it.
        EXPECT_EQ(done.err.find("Local MCP"), std::string::npos) << done.err;
        EXPECT_EQ(daily_logs(quarn).find("Local MCP"), std::string::npos) << daily_logs(quarn);
    }

    // The application itself, started on the same configuration, does open the server on the port.
    EXPECT_TRUE(application_brings_about(quarn, [&] { return accepts_connections(port); }));
}

}  // namespace
}  // namespace quarn::app
