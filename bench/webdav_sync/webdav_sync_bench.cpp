// Pushing 1,000 notes to Apache httpd with mod_dav (Digest) through webdav_put_notes' body, beside
// curl uploading the same 1,000 files one by one (one process, one connection, Digest) in the same
// run. Each round writes into a fresh remote folder, so every note goes up.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/runtime.h"
#include "harness/harness.h"
#include "platform/credential_store.h"
#include "platform/paths.h"
#include "support/apache_dav_peer.h"
#include "support/run_task.h"
#include "vault/vault.h"
#include "webdav/sync.h"

namespace quarn::bench {
namespace {

namespace fs = std::filesystem;
using testing::ApacheDavPeer;

// Every round pushes this many notes, and BM_PushNotes checks that exactly this many were written.
constexpr int kNotes = 1000;

// Owns a scratch root holding apache/ for the server, files/ for the copies curl uploads, and
// data/ for quarn's fixed paths. The notes are also kept in memory for push_notes.
class Fixture {
public:
    Fixture() {
        // Adds execute permission for others on the root, so processes of other users can pass
        // through it into the folders below.
        fs::permissions(m_root, fs::perms::others_exec, fs::perm_options::add);
        fs::create_directories(m_root / "apache");
        fs::create_directories(m_root / "files");
        m_paths = platform::make_fixed_paths(m_root / "data");
        for (int i = 0; i < kNotes; ++i) {
            vault::VaultNote note;
            note.file_id = fmt::format("note-{}", i);
            note.title = fmt::format("Meeting notes {}", i);
            note.markdown = fmt::format("# {}\n\n", note.title);
            while (note.markdown.size() < 2048) note.markdown += "A line of the note, as meetings leave them.\n";
            // Writes each note in binary mode to files/<title>.md, so the bytes curl uploads match
            // the markdown push_notes sends.
            std::ofstream(m_root / "files" / (note.title + ".md"), std::ios::binary) << note.markdown;
            m_notes.push_back(std::move(note));
        }
        bypass_proxies();
    }

    // Tries the start only once. After a failure, every later call returns null instead of
    // retrying, and both benchmarks skip.
    ApacheDavPeer* apache() {
        if (!m_apache_tried) {
            m_apache_tried = true;
            m_apache = ApacheDavPeer::start(m_root / "apache");
        }
        return m_apache.get();
    }
    // A configuration that pushes into a folder of its own.
    bool configure(const std::string& folder) {
        webdav::WebdavConfig config;
        config.enabled = true;
        config.url = apache()->url("/digest");
        config.username = std::string(ApacheDavPeer::kDigestUser);
        config.remote_path = folder;
        // The && short-circuits, so the password is not stored when saving the configuration
        // fails. Either failure makes the result false.
        return webdav::save_config(*m_paths, m_credentials, config) &&
               webdav::set_password(m_credentials, ApacheDavPeer::kDigestPassword);
    }
    // curl's configuration: one upload per note into `folder`, created first.
    fs::path curl_config(const std::string& folder) {
        // Writes one curl configuration file per round, named after the folder, for example
        // curl-0.curl in the root.
        const fs::path config = m_root / (folder + ".curl");
        std::ofstream out(config);
        for (const auto& note : m_notes) {
            out << "upload-file = \"" << (m_root / "files" / (note.title + ".md")).string() << "\"\n";
            // The index comes from the pointer difference into m_notes. For note 7 the URL ends
            // "Meeting%20notes%207.md", which is the title "Meeting notes 7" with its spaces
            // percent-encoded. Each url line follows its upload-file line.
            out << "url = \"" << apache()->url("/digest/" + folder + "/notes/") << fmt::format("Meeting%20notes%20{}", &note - m_notes.data()) << ".md\"\n";
        }
        return config;
    }

    platform::Paths& paths() { return *m_paths; }
    platform::CredentialStore& credentials() { return m_credentials; }
    const std::vector<vault::VaultNote>& notes() const { return m_notes; }

    // Mean seconds per round. Both stay zero when their benchmark skips, and main prints only when
    // both are positive.
    double push_seconds = 0, curl_seconds = 0;

private:
    ScratchDir m_scratch = must(ScratchDir::make("quarn-bench-webdav"));
    const fs::path m_root = m_scratch.path();
    std::unique_ptr<platform::Paths> m_paths;
    platform::MemoryCredentialStore m_credentials;
    std::vector<vault::VaultNote> m_notes;
    // Tells apart "not yet tried" from "tried and failed", since a null m_apache alone means both.
    bool m_apache_tried = false;
    std::unique_ptr<ApacheDavPeer> m_apache;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_PushNotes(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.apache()) return state.SkipWithError("apache2 could not be started (Debian package apache2-bin)");
    core::Runtime runtime(core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    double total = 0;
    int round = 0;
    for (auto _ : state) {
        // A new remote folder each round (push-0, push-1, …) means nothing exists there yet, so
        // every note counts as written.
        if (!f.configure(fmt::format("push-{}", round++))) return state.SkipWithError("the configuration failed");
        webdav::SyncContext context{f.paths(), f.credentials(), runtime};
        // The stopwatch covers only the push task. The configuration step above is outside the
        // measured time.
        const Stopwatch watch;
        // run_task waits at most 600 seconds for the push to finish.
        auto pushed = testing::run_task(runtime, webdav::push_notes(context, f.notes(), {}), std::chrono::seconds(600));
        total += watch.seconds();
        // Any shortfall fails the round. For example, 999 written out of 1000 skips the benchmark.
        if (!pushed || pushed->written != kNotes) return state.SkipWithError("the push failed");
    }
    f.push_seconds = total / double(state.iterations());
    state.counters["notes_per_s"] = kNotes / f.push_seconds;
}

void BM_CurlUploads(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.apache()) return state.SkipWithError("apache2 could not be started (Debian package apache2-bin)");
    // The "user:password" form that curl's -u expects.
    const std::string user = fmt::format("{}:{}", ApacheDavPeer::kDigestUser, ApacheDavPeer::kDigestPassword);
    double total = 0;
    int round = 0;
    for (auto _ : state) {
        const std::string folder = fmt::format("curl-{}", round++);
        const fs::path config = f.curl_config(folder);
        platform::ChildCommand mkcol;
        mkcol.program = "curl";
        // Creates the round's folder and its notes subfolder before the uploads. Without -f, an
        // error status from MKCOL does not make this curl exit nonzero.
        mkcol.args = {"-s", "-o", "/dev/null", "--noproxy", "*", "--digest", "-u", user, "-X", "MKCOL",
                      f.apache()->url("/digest/" + folder), "-X", "MKCOL", f.apache()->url("/digest/" + folder + "/notes")};
        platform::ChildCommand curl;
        curl.program = "curl";
        // With -f, curl exits nonzero when the server answers an upload with an error status. -K
        // reads the upload-file and url pairs from the round's configuration file.
        curl.args = {"-s", "-f", "-o", "/dev/null", "--noproxy", "*", "--digest", "-u", user, "-K", config.string()};
        platform::ChildRunOptions bounded;
        bounded.timeout = std::chrono::minutes(10);
        auto made = timed_run(mkcol);
        // When MKCOL fails, made is passed through, so done carries its error and the uploads
        // never run.
        auto done = made ? timed_run(curl, bounded) : made;
        if (!done) return state.SkipWithError(("curl (Debian package curl): " + done.error()).c_str());
        // Both the MKCOL run and the uploads count toward the round's time.
        total += *made + *done;
    }
    f.curl_seconds = total / double(state.iterations());
    state.counters["notes_per_s"] = kNotes / f.curl_seconds;
}

BENCHMARK(BM_PushNotes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlUploads)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quarn::bench

int main(int argc, char** argv) {
    return quarn::bench::run_benchmarks(argc, argv, [] {
        const auto& f = quarn::bench::fixture();
        if (f.push_seconds > 0 && f.curl_seconds > 0)
            std::printf("1,000 notes to Apache (Digest): push %.0f ms, curl one by one %.0f ms: push/curl time = %.2f\n",
                        f.push_seconds * 1000, f.curl_seconds * 1000, f.push_seconds / f.curl_seconds);
    });
}
