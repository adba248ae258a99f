// An agent's event stream of 100 MB forwarded into the opening window's channel, by the road a
// page takes: workbuddy_acp_open through the invoke path, the scripted HTTPS fake of the service
// behind the service's host name, every piece a "chunk" message written as JSON for the page.
// Beside it, in the same run, `curl` reads the same stream from the same server into /dev/null.
// The summary prints both times, ours/curl (goal: at most 1.5) and our peak resident growth.

#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "harness/harness.h"
#include "host/headless_window_host.h"
#include "platform/paths.h"
#include "shell/startup.h"
#include "support/http_server.h"
#include "support/test_ca.h"
#include "workbuddy/workbuddy.h"

namespace quarn::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The body is exactly this many bytes, because event_stream truncates it to this length.
constexpr std::size_t kStreamBytes = 100'000'000;
// The page's channel id. It goes into onEvent as "__CHANNEL__:1", and the channel sink forwards
// only messages for this id.
constexpr std::uint32_t kChannel = 1;
// The host name both clients use. connect_to and curl's --connect-to both map it to the local
// server.
const std::string kHost = "acp.workbuddy.test";

// Events of about 200 bytes, as an agent's streamed text arrives.
std::string event_stream() {
    std::string body;
    // Each event is 181 to about 200 bytes: 179 plus twice the digits of n. The extra 256 bytes
    // therefore hold the last event appended past the limit without reallocating.
    body.reserve(kStreamBytes + 256);
    const std::string text(150, 'w');
    for (std::size_t n = 0; body.size() < kStreamBytes; ++n)
        body += fmt::format("id: {}\ndata: {{\"n\":{},\"text\":\"{}\"}}\n\n", n, n, text);
    // Cuts the body back to exactly kStreamBytes. This leaves the final event incomplete.
    body.resize(kStreamBytes);
    return body;
}

// On Linux, ru_maxrss is the process's peak resident size in KiB. A difference of two readings
// therefore shows only growth beyond the earlier peak.
long peak_resident_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// What the page's side of the channel took: the bytes of every chunk, and whether it closed.
class Page {
public:
    // Counts the chunk's numbers from the first '[' onward without parsing: one number plus one
    // per comma. For example, a message ending in [104,105,106]} counts 3, and an empty [] counts
    // 0.
    void take(const std::string& message_json) {
        // Counted without building a tree: the chunk's numbers, one per comma.
        std::size_t numbers = 0;
        const auto open = message_json.find('[');
        if (open != std::string::npos && message_json[open + 1] != ']') {
            numbers = 1;
            for (std::size_t i = open; i < message_json.size(); ++i) numbers += message_json[i] == ',';
        }
        std::lock_guard lock(m_mutex);
        m_bytes += numbers;
        // A message holding "closed" or "error" ends the stream. An error makes m_ended_well
        // false, and it stays false until reset.
        if (message_json.find("\"closed\"") != std::string::npos || message_json.find("\"error\"") != std::string::npos) {
            m_ended = true;
            m_ended_well = message_json.find("\"error\"") == std::string::npos && m_ended_well;
            m_wake.notify_all();
        }
    }
    // The bytes received, or nothing when the stream did not end well within the bound.
    std::optional<std::size_t> wait_end() {
        std::unique_lock lock(m_mutex);
        // Gives up after 10 minutes. Returns nothing on that timeout or when the stream ended with
        // an error.
        if (!m_wake.wait_for(lock, 10min, [&] { return m_ended; }) || !m_ended_well) return std::nullopt;
        return m_bytes;
    }
    // Called before each round. m_ended_well starts true and is only ever cleared.
    void reset() {
        std::lock_guard lock(m_mutex);
        m_bytes = 0;
        m_ended = false;
        m_ended_well = true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::size_t m_bytes = 0;
    bool m_ended = false;
    bool m_ended_well = true;
};

class Fixture {
public:
    // Sets up a local HTTPS server that answers every request with the whole stream, chunked. Its
    // certificate comes from a test CA issued for kHost, and that CA is also written to ca.pem for
    // curl. The application is started with the workbuddy commands registered against this server.
    Fixture() {
        bypass_proxies();
        m_server.emplace(
            [this](const testing::RecordedRequest&) {
                testing::HttpReply reply = testing::HttpReply::ok(m_stream, "text/event-stream");
                reply.headers.emplace_back("acp-connection-id", "bench-1");
                reply.chunked = true;
                return reply;
            },
            m_ca.issue({kHost}));
        std::ofstream(root() / "ca.pem") << m_ca.certificate_pem();

        workbuddy::Service service;
        service.hosts = {"app.workbuddy.test", "workbuddy.test", "agents.test", "sandbox.test"};
        service.client.extra_ca_pem = m_ca.certificate_pem();
        service.client.connect_to.push_back({kHost, 443, "127.0.0.1", m_server->port()});
        workbuddy::register_commands_with(*m_registry, service);
        // The channel sink passes only channel 1's messages on to page.
        m_windows->set_channel_sink([this](std::string_view, std::uint32_t id, std::uint64_t, const std::string& message) {
            if (id == kChannel) page.take(message);
        });
        // If start fails, the error is kept in m_failure and both benchmarks skip with it.
        auto started = shell::start({.paths = platform::make_fixed_paths(root() / "data"),
                                     .windows = m_windows,
                                     .runtime = m_runtime,
                                     .registry = m_registry});
        if (started) m_application.emplace(std::move(*started));
        else m_failure = started.error();
    }
    // Runs only when the application started. It requests exit(0) and then enters run_application.
    ~Fixture() {
        if (!m_application) return;
        m_application->app.exit(0);
        shell::run_application(*m_application);
    }

    const std::string& failure() const { return m_failure; }
    fs::path ca_file() const { return root() / "ca.pem"; }
    std::uint16_t port() const { return m_server->port(); }

    // workbuddy_acp_open from the main window, as the page calls it.
    shell::ReplyOutcome open() {
        // The promise lives in a shared_ptr captured by the reply callback, so it stays alive
        // until the outcome is set. future.get then blocks this thread until the reply arrives.
        auto answered = std::make_shared<std::promise<shell::ReplyOutcome>>();
        auto future = answered->get_future();
        m_application->invoke_path.invoke(
            shell::Call{"workbuddy_acp_open",
                        nlohmann::json{{"url", fmt::format("https://{}/events", kHost)},
                                       {"token", "bench-token"},
                                       {"onEvent", fmt::format("__CHANNEL__:{}", kChannel)}},
                        {},
                        "main",
                        shell::Reply("workbuddy_acp_open",
                                     [answered](shell::ReplyOutcome outcome) { answered->set_value(std::move(outcome)); })},
            true);
        return future.get();
    }

    Page page;
    double ours_seconds = 0, curl_seconds = 0;
    long peak_growth_kib = 0;

private:
    const fs::path& root() const { return m_root.path(); }

    ScratchDir m_root = must(ScratchDir::make("quarn-bench-workbuddy"));
    // The whole 100 MB stream is built once and held for the fixture's lifetime. The server
    // handler reads it on every request.
    const std::string m_stream = event_stream();
    testing::TestCa m_ca = testing::TestCa::create();
    // Kept optional so the server is built in the constructor body, after m_stream and m_ca exist.
    std::optional<testing::ScriptedHttpServer> m_server;
    std::shared_ptr<host::HeadlessWindowHost> m_windows = std::make_shared<host::HeadlessWindowHost>();
    std::shared_ptr<core::Runtime> m_runtime = std::make_shared<core::Runtime>();
    std::shared_ptr<shell::Registry> m_registry = std::make_shared<shell::Registry>();
    std::optional<shell::Application> m_application;
    std::string m_failure;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_ForwardIntoChannel(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.failure().empty()) return state.SkipWithError(f.failure().c_str());
    // Read before the loop, so the growth covers all rounds.
    const long before = peak_resident_kib();
    double total = 0;
    for (auto _ : state) {
        f.page.reset();
        // The measured time covers the open call and waiting for the stream's end.
        const Stopwatch watch;
        auto opened = f.open();
        if (!opened.ok) return state.SkipWithError(("workbuddy_acp_open failed: " + opened.json).c_str());
        auto received = f.page.wait_end();
        total += watch.seconds();
        // A nullopt from wait_end compares unequal to kStreamBytes, so a timeout or an error
        // ending also skips.
        if (received != kStreamBytes) return state.SkipWithError("the channel did not receive the whole stream");
    }
    f.ours_seconds = total / double(state.iterations());
    // For example, a peak of 250,000 KiB before and 262,000 KiB after records 12,000 KiB of
    // growth.
    f.peak_growth_kib = peak_resident_kib() - before;
    // Three iterations report 300,000,000 bytes processed.
    state.SetBytesProcessed(static_cast<std::int64_t>(kStreamBytes * state.iterations()));
}

void BM_CurlReadsTheStream(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.failure().empty()) return state.SkipWithError(f.failure().c_str());
    platform::ChildCommand curl;
    curl.program = "curl";
    // Trusts the test CA and uses the same host mapping, bearer token and Accept header as the
    // open call, so curl reads the same stream over TLS.
    curl.args = {"-s", "-f", "--noproxy", "*", "--cacert", f.ca_file().string(),
                 "--connect-to", fmt::format("{}:443:127.0.0.1:{}", kHost, f.port()),
                 "-H", "Authorization: Bearer bench-token", "-H", "Accept: text/event-stream",
                 "-o", "/dev/null", fmt::format("https://{}/events", kHost)};
    double total = 0;
    for (auto _ : state) {
        auto took = timed_run(curl);
        if (!took) return state.SkipWithError(("curl (Debian package curl): " + took.error()).c_str());
        total += *took;
    }
    f.curl_seconds = total / double(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(kStreamBytes * state.iterations()));
}

BENCHMARK(BM_ForwardIntoChannel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlReadsTheStream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quarn::bench

int main(int argc, char** argv) {
    return quarn::bench::run_benchmarks(argc, argv, [] {
        const auto& f = quarn::bench::fixture();
        if (f.ours_seconds > 0 && f.curl_seconds > 0)
            std::printf("100 MB event stream: into the channel %.0f ms, curl %.0f ms: ours/curl = %.2f (goal <= 1.5); "
                        "peak resident growth while forwarding %ld KiB\n",
                        f.ours_seconds * 1000, f.curl_seconds * 1000, f.ours_seconds / f.curl_seconds, f.peak_growth_kib);
    });
}
