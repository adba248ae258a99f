// Downloads against a scripted HTTPS server on loopback: candidate addresses, the region, size
// probes, model files (digests, redirects, a 404, a broken-off body, a wrong digest), the offline
// runtime from a tar.gz built here, the space check and one installation at a time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "local_transcription/download_settings.h"
#include "local_transcription/downloads.h"
#include "platform/child_process.h"
#include "shell/startup.h"
#include "store/store_test_support.h"
#include "stt/stt.h"
#include "support/http_server.h"

namespace quarn::local_transcription {
namespace {

using local_store::testing::read_bytes;
using local_store::testing::write_bytes;
using testing::HttpReply;
using testing::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using namespace std::chrono_literals;

// Serves `files` by path, honours "Range: bytes=N-", and lets a test replace any path's answer.
class FileServer {
public:
    // Members initialise in declaration order. m_ca therefore exists before the server's
    // certificate is issued from it, and m_mutex and both maps exist before the server, declared
    // last, can call answer().
    FileServer()
        : m_ca(testing::TestCa::create()),
          m_server([this](const RecordedRequest& request) { return answer(request); }, m_ca.issue_for_loopback()) {}

    // A later put for the same path replaces the earlier body; the mutex guards against the
    // server's thread reading the map.
    void put(const std::string& path, std::string body) {
        std::lock_guard lock(m_mutex);
        m_files[path] = std::move(body);
    }
    // A scripted path answers through its function; this takes precedence over any file put at the
    // same path.
    void script(const std::string& path, std::function<HttpReply(const RecordedRequest&)> reply) {
        std::lock_guard lock(m_mutex);
        m_scripts[path] = std::move(reply);
    }
    std::string url(const std::string& path) const { return m_server.url(path); }
    // Lists each request the server recorded as "METHOD path", in arrival order, for asserting
    // which URLs a download tried.
    std::vector<std::string> paths_asked() const {
        std::vector<std::string> out;
        for (const auto& request : m_server.requests()) out.push_back(request.method + " " + request.path());
        return out;
    }
    const testing::TestCa& ca() const { return m_ca; }
    std::uint16_t port() const { return m_server.port(); }

private:
    // Runs on the server's thread under the lock: first a script, then a stored file, otherwise a
    // 404.
    HttpReply answer(const RecordedRequest& request) {
        std::lock_guard lock(m_mutex);
        if (auto script = m_scripts.find(request.path()); script != m_scripts.end()) return script->second(request);
        auto file = m_files.find(request.path());
        if (file == m_files.end()) return HttpReply::status_only(404, "not found");
        const std::string& body = file->second;
        // For "bytes=N-", stoull reads N and stops at the dash. A 200000-byte body with N = 100000
        // gets status 206, the last 100000 bytes and "Content-Range: bytes 100000-199999/200000".
        // N past the end is clamped to an empty body.
        if (auto range = request.header("range"); range && range->starts_with("bytes=")) {
            std::size_t from = std::stoull(range->substr(6));
            HttpReply reply = HttpReply::ok(body.substr(std::min(from, body.size())));
            reply.status = 206;
            reply.headers.emplace_back("Content-Range",
                                       fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size()));
            return reply;
        }
        // HEAD gets no body but a content_length of the real size, so size probes learn the length
        // without the bytes.
        HttpReply reply = HttpReply::ok(request.method == "HEAD" ? std::string() : body);
        if (request.method == "HEAD") reply.content_length = body.size();
        return reply;
    }

    testing::TestCa m_ca;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_files;
    std::map<std::string, std::function<HttpReply(const RecordedRequest&)>> m_scripts;
    testing::ScriptedHttpServer m_server;
};

class Downloads : public local_store::testing::StoreTest {
protected:
    // Every endpoint points at the one loopback server under its own path prefix. The region list
    // holds two services so fallback can be tested. The single proxy prefix is the proxy path
    // followed by the full code-host base.
    DownloadEndpoints endpoints() const {
        DownloadEndpoints e;
        e.hub_base = server.url("/hub/");
        e.hub_http_base = fmt::format("http://127.0.0.1:{}/hub/", server.port());
        e.mirror_base = server.url("/mirror/");
        e.second_hub_base = server.url("/second/");
        e.region_services = {server.url("/geo1/json"), server.url("/geo2/json/")};
        e.runtime_server_base = server.url("/maker/");
        e.github_base = server.url("/github/");
        e.runtime_repository = "quarn/quarn";
        e.github_proxy_prefixes = {server.url("/proxy1/") + e.github_base};
        e.runtime_sha256 = runtime_digest;
        return e;
    }
    // Built on first use, so a test can set free_space or runtime_digest before it. The service is
    // built from a copy of endpoints() and keeps that copy, so a later digest change needs
    // m_service reset.
    DownloadService& service() {
        if (!m_service) {
            DownloadService::Options options{.endpoints = endpoints()};
            // The test CA is added so the loopback certificate verifies; the short intervals and
            // retry delay keep the tests fast.
            options.extra_ca_pem = server.ca().certificate_pem();
            // The lambda reads the member at each call, so a test may set free_space at any time
            // before the download starts. nullopt is what every test starts with.
            options.free_space = [this](const fs::path&) { return free_space; };
            options.progress_interval = 1ms;
            options.folder_poll_interval = 10ms;
            options.retry_delay = 5ms;
            m_service = std::make_unique<DownloadService>(std::move(options));
        }
        return *m_service;
    }
    // Progress may arrive from other threads, so events are appended and copied under
    // m_events_mutex.
    ProgressSink sink() {
        return [this](const DownloadProgress& progress) {
            std::lock_guard lock(m_events_mutex);
            m_events.push_back(progress);
        };
    }
    std::vector<DownloadProgress> events() {
        std::lock_guard lock(m_events_mutex);
        return m_events;
    }
    // Phases in order, with runs of the same phase kept once.
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (const auto& event : events())
            if (out.empty() || out.back() != event.phase) out.push_back(event.phase);
        return out;
    }
    // The spec's digest is computed from the body it expects. with_size = false gives a size of 0,
    // which the tests use where the size is unknown.
    ModelFileSpec file(std::string name, const std::string& body, std::string path, bool with_size = true) {
        return {std::move(name), server.url(path), core::sha256_hex(body), with_size ? body.size() : 0};
    }

    FileServer server;
    std::optional<std::uint64_t> free_space;
    std::string runtime_digest;
    std::unique_ptr<DownloadService> m_service;
    std::mutex m_events_mutex;
    std::vector<DownloadProgress> m_events;
};

// Region "global" tries the hub, then the mirror, then the second hub under a "models/" prefix;
// "cn" reverses that order.
TEST_F(Downloads, CandidatesFollowTheRegion) {
    DownloadService& s = service();
    const std::string hub = server.url("/hub/a/b.bin");
    EXPECT_THAT(s.mirror_candidates(hub, "global"),
                ElementsAre(hub, server.url("/mirror/a/b.bin"), server.url("/second/models/a/b.bin")));
    EXPECT_THAT(s.mirror_candidates(hub, "cn"),
                ElementsAre(server.url("/second/models/a/b.bin"), server.url("/mirror/a/b.bin"), hub));
    // The plain-http form gets no second hub and is itself fetched over https.
    const std::string plain = fmt::format("http://127.0.0.1:{}/hub/a/b.bin", server.port());
    // The plain-http hub form is rewritten to the https hub and gets no second-hub candidate. A
    // URL on no known host is its own single candidate.
    EXPECT_THAT(s.mirror_candidates(plain, "global"), ElementsAre(hub, server.url("/mirror/a/b.bin")));
    EXPECT_THAT(s.mirror_candidates("https://elsewhere.invalid/x.bin", "cn"), ElementsAre("https://elsewhere.invalid/x.bin"));
}

// Clearing the mirror and second hub leaves only the hub, and an empty URL gives no candidates at
// all. Without a runtime server and a code host, there are no runtime candidates.
TEST_F(Downloads, SourcesLeftEmptyGiveNoCandidates) {
    DownloadService::Options options{.endpoints = endpoints()};
    options.endpoints.mirror_base.clear();
    options.endpoints.second_hub_base.clear();
    DownloadService only_hub(std::move(options));
    const std::string hub = server.url("/hub/a/b.bin");
    EXPECT_THAT(only_hub.mirror_candidates(hub, "cn"), ElementsAre(hub));
    EXPECT_TRUE(only_hub.mirror_candidates("", "global").empty());

    DownloadEndpoints no_runtime_sources = endpoints();
    no_runtime_sources.runtime_server_base.clear();
    no_runtime_sources.github_base.clear();
    EXPECT_TRUE(runtime_candidates(no_runtime_sources, "v1.0.0").empty());
}

TEST(DownloadRegion, AnswersReadAsCountryCodes) {
    // "country" is read first, in any case: "CN" gives cn and any other code, even "CHN", gives
    // global. An empty string there gives nullopt despite a countryCode. A non-string country
    // falls through to countryCode. An empty object and non-JSON give nullopt.
    const std::pair<std::string_view, std::optional<std::string>> rows[] = {
        {R"({"country":"CN"})", "cn"},          {R"({"country":"cn"})", "cn"},
        {R"({"country":"US"})", "global"},      {R"({"countryCode":"CN"})", "cn"},
        {R"({"country":"","countryCode":"CN"})", std::nullopt},
        {R"({"country":1,"countryCode":"CN"})", "cn"},
        {R"({})", std::nullopt},                {"not json", std::nullopt},
        {R"({"country":"CHN"})", "global"},
    };
    for (const auto& [body, region] : rows) EXPECT_EQ(region_from_answer(body), region) << body;
}

// The first service answers with no country, so the second is asked. The region is kept: the
// second call sends no request.
TEST_F(Downloads, RegionAsksTheServicesOnceInOrder) {
    server.script("/geo1/json", [](const RecordedRequest&) { return HttpReply::ok("{}", "application/json"); });
    server.script("/geo2/json/", [](const RecordedRequest&) { return HttpReply::ok(R"({"countryCode":"CN"})"); });
    EXPECT_EQ(service().region(), "cn");
    EXPECT_EQ(service().region(), "cn");
    EXPECT_THAT(server.paths_asked(), ElementsAre("GET /geo1/json", "GET /geo2/json/"));
}

// An http region service is never contacted, and the region falls back to "global".
TEST_F(Downloads, RegionServicesAreAskedOverHttpsOnly) {
    DownloadService::Options options{.endpoints = endpoints()};
    options.endpoints.region_services = {fmt::format("http://127.0.0.1:{}/geo1/json", server.port())};
    options.extra_ca_pem = server.ca().certificate_pem();
    DownloadService plain(std::move(options));
    EXPECT_EQ(plain.region(), "global");
    EXPECT_TRUE(server.paths_asked().empty());
}

// Candidates are probed in order: "/missing" answers 404, then the 302 is followed to the real
// file, whose length is taken. When every candidate fails, the answer is 0.
TEST_F(Downloads, ProbeTakesTheLengthAfterRedirects) {
    server.put("/files/big.bin", std::string(1048576, 'x'));
    server.script("/hub/big.bin",
                  [this](const RecordedRequest&) { return HttpReply::redirect(302, server.url("/files/big.bin")); });
    EXPECT_EQ(service().probe_content_length({server.url("/missing"), server.url("/hub/big.bin")}), 1048576u);
    EXPECT_EQ(service().probe_content_length({server.url("/missing")}), 0u);
}

// The second file's hub path redirects elsewhere. The totals are 300000 + 200000 = 500000, except
// in the preparing phase, which reports 0. Each file goes downloading then verifying.
TEST_F(Downloads, FilesArriveVerifiedWithProgress) {
    const std::string first(300000, 'a'), second(200000, 'b');
    server.put("/hub/m/one.bin", first);
    server.put("/files/two.bin", second);
    server.script("/hub/m/two.bin",
                  [this](const RecordedRequest&) { return HttpReply::redirect(302, server.url("/files/two.bin")); });
    fs::path dir = data_dir() / "model";
    fs::create_directories(dir);
    ASSERT_TRUE(install_model_files(service(), sink(), "whisper", "small-q5_1", dir,
                                    {file("one.bin", first, "/hub/m/one.bin"), file("two.bin", second, "/hub/m/two.bin")}));
    EXPECT_EQ(read_bytes(dir / "one.bin"), first);
    EXPECT_EQ(read_bytes(dir / "two.bin"), second);
    // The partial-download file is gone once the file is in place.
    EXPECT_FALSE(fs::exists(dir / "one.bin.part"));
    EXPECT_THAT(phases(), ElementsAre("preparing", "downloading", "verifying", "downloading", "verifying"));
    auto all = events();
    EXPECT_EQ(all.back().received_bytes, 500000u);
    EXPECT_EQ(all.back().percent, 100u);
    for (const auto& event : all) {
        EXPECT_EQ(event.total_bytes, event.phase == "preparing" ? 0u : 500000u);
        EXPECT_EQ(event.provider, "whisper");
        EXPECT_LE(event.percent.value_or(0), 100u);
    }

    // Present files are neither fetched again nor verified.
    const std::size_t asked = server.paths_asked().size();
    // The second install sends no request: the server's request count stays unchanged.
    ASSERT_TRUE(install_model_files(service(), sink(), "whisper", "small-q5_1", dir,
                                    {file("one.bin", first, "/hub/m/one.bin")}));
    EXPECT_EQ(server.paths_asked().size(), asked);
}

// The hub has no file, so its 404 moves the download to the mirror, and no event carries an error.
// Both region services are asked first; neither answers a country, so the global order applies.
TEST_F(Downloads, A404MovesToTheMirrorAndLeavesNoTrace) {
    const std::string body(1000, 'm');
    server.put("/mirror/m/x.bin", body);
    fs::path dir = data_dir() / "model";
    fs::create_directories(dir);
    ASSERT_TRUE(install_model_files(service(), sink(), "sherpa", "3dspeaker-campplus", dir,
                                    {file("x.bin", body, "/hub/m/x.bin")}));
    EXPECT_EQ(read_bytes(dir / "x.bin"), body);
    for (const auto& event : events()) EXPECT_FALSE(event.error);
    EXPECT_THAT(server.paths_asked(), ElementsAre("GET /geo1/json", "GET /geo2/json/", "GET /hub/m/x.bin", "GET /mirror/m/x.bin"));
}

TEST_F(Downloads, EveryCandidateFailingNamesEachCause) {
    server.script("/mirror/m/x.bin", [](const RecordedRequest&) { return HttpReply::status_only(503); });
    fs::path dir = data_dir() / "model";
    fs::create_directories(dir);
    // Larger than the servers' error pages, so each answer's status is what fails it.
    const std::string body(4096, 'x');
    // The message names the file once, then each candidate's cause in order, joined by full-width
    // semicolons: hub 404, mirror 503, second hub 404.
    auto three = install_model_files(service(), sink(), "whisper", "small-q5_1", dir,
                                     {file("x.bin", body, "/hub/m/x.bin")});
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error(),
              fmt::format("x.bin 下载失败：HTTP status client error (404 Not Found) for url ({})；"
                          "HTTP status server error (503 Service Unavailable) for url ({})；"
                          "HTTP status client error (404 Not Found) for url ({})",
                          server.url("/hub/m/x.bin"), server.url("/mirror/m/x.bin"), server.url("/second/models/m/x.bin")));
    // The last progress event has phase "error" and carries the same text as the returned error.
    EXPECT_EQ(events().back().phase, "error");
    EXPECT_EQ(events().back().error, three.error());
    // A URL on no known host has one candidate, so only one cause is named.
    auto one = install_model_files(service(), sink(), "whisper", "small-q5_1", dir,
                                   {file("x.bin", body, "/elsewhere/x.bin")});
    EXPECT_EQ(one.error(), fmt::format("x.bin 下载失败：HTTP status client error (404 Not Found) for url ({})",
                                       server.url("/elsewhere/x.bin")));
    EXPECT_FALSE(fs::exists(dir / "x.bin.part"));

    // A host that does not answer TLS as the user's CA says is named as such, not as a missing file.
    DownloadService::Options options{.endpoints = endpoints()};
    options.retries = 0;
    DownloadService untrusted(std::move(options));
    auto refused = install_model_files(untrusted, sink(), "whisper", "small-q5_1", dir,
                                       {file("x.bin", body, "/elsewhere/x.bin")});
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::StartsWith("x.bin 下载失败："));
    EXPECT_THAT(refused.error(), HasSubstr(server.url("/elsewhere/x.bin")));
    EXPECT_THAT(refused.error(), ::testing::Not(HasSubstr("404")));
}

TEST_F(Downloads, AFileWithoutAKnownDigestIsNeverFetched) {
    server.put("/hub/m/u.bin", "unverified");
    fs::path dir = data_dir() / "model";
    fs::create_directories(dir);
    // An empty, an all-zero and a short digest are each refused before any request; the file is
    // never created.
    for (const std::string& digest : {std::string(), std::string(64, '0'), std::string("abc")}) {
        ModelFileSpec spec{"u.bin", server.url("/hub/m/u.bin"), digest, 10};
        auto refused = install_model_files(service(), sink(), "whisper", "small-q5_1", dir, {spec});
        ASSERT_FALSE(refused) << digest;
        EXPECT_EQ(refused.error(),
                  "u.bin 没有已知的 SHA-256 摘要，无法校验下载的文件。请在“下载来源”中为它填写摘要后重试");
        EXPECT_EQ(events().back().error, refused.error());
    }
    EXPECT_TRUE(server.paths_asked().empty());
    EXPECT_FALSE(fs::exists(dir / "u.bin"));
}

TEST_F(Downloads, ABrokenOffBodyIsResumed) {
    const std::string body(200000, 'r');
    int served = 0;
    // The first answer sends 100000 of 200000 bytes and closes. The second request must carry a
    // Range header and gets the rest as 206. served == 2 shows exactly one resume and no restart
    // from zero.
    server.script("/hub/m/r.bin", [&](const RecordedRequest& request) {
        if (served++ == 0) {
            HttpReply reply = HttpReply::ok(body);
            reply.cut_after = 100000;
            reply.after = HttpReply::After::close;
            return reply;
        }
        EXPECT_THAT(request.header("range").value_or(""), ::testing::StartsWith("bytes="));
        std::size_t from = std::stoull(request.header("range")->substr(6));
        HttpReply reply = HttpReply::ok(body.substr(from));
        reply.status = 206;
        reply.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size()));
        return reply;
    });
    fs::path dir = data_dir() / "model";
    fs::create_directories(dir);
    ASSERT_TRUE(install_model_files(service(), sink(), "whisper", "small-q5_1", dir, {file("r.bin", body, "/hub/m/r.bin")}));
    EXPECT_EQ(read_bytes(dir / "r.bin"), body);
    EXPECT_EQ(served, 2);
}

// The hub serves wrong bytes while the mirror has the right ones. The error gives the expected and
// actual digests. Both the part and the target file are removed, and no mirror path is ever
// requested.
TEST_F(Downloads, AWrongDigestDeletesThePartAndTriesNoMirror) {
    server.put("/hub/m/w.bin", "tampered");
    server.put("/mirror/m/w.bin", "original");
    fs::path dir = data_dir() / "model";
    fs::create_directories(dir);
    auto spec = file("w.bin", "original", "/hub/m/w.bin");
    auto result = install_model_files(service(), sink(), "whisper", "small-q5_1", dir, {spec});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), fmt::format("模型校验失败：期望 {}，实际 {}", spec.sha256, core::sha256_hex("tampered")));
    EXPECT_FALSE(fs::exists(dir / "w.bin.part"));
    EXPECT_FALSE(fs::exists(dir / "w.bin"));
    for (const auto& asked : server.paths_asked()) EXPECT_THAT(asked, ::testing::Not(HasSubstr("/mirror/")));
}

// The spec allows 100 bytes but the server sends 5000, and the install fails with the
// download-failed prefix.
TEST_F(Downloads, ABodyLargerThanTheCatalogueSaysIsRefused) {
    fs::path dir = data_dir() / "model";
    fs::create_directories(dir);
    ModelFileSpec spec{"big.bin", server.url("/elsewhere/big.bin"), core::sha256_hex(std::string(5000, 'x')), 100};
    server.put("/elsewhere/big.bin", std::string(5000, 'x'));
    EXPECT_THAT(install_model_files(service(), sink(), "whisper", "small-q5_1", dir, {spec}).error(),
                ::testing::StartsWith("big.bin 下载失败："));
}

// HEAD answers 405, the body is chunked, and the spec size is 0. No total can be learned, so every
// event has a total of 0 and no percent.
TEST_F(Downloads, UnknownSizesGiveNullPercents) {
    server.script("/elsewhere/u.bin", [](const RecordedRequest& request) {
        if (request.method == "HEAD") return HttpReply::status_only(405);
        HttpReply reply = HttpReply::ok("unsized");
        reply.chunked = true;
        return reply;
    });
    fs::path dir = data_dir() / "model";
    fs::create_directories(dir);
    ModelFileSpec spec{"u.bin", server.url("/elsewhere/u.bin"), core::sha256_hex("unsized"), 0};
    ASSERT_TRUE(install_model_files(service(), sink(), "whisper", "small-q5_1", dir, {spec}));
    for (const auto& event : events()) {
        EXPECT_EQ(event.total_bytes, 0u);
        EXPECT_FALSE(event.percent) << event.phase;
    }
}

class RuntimeDownload : public Downloads {
protected:
    // A tar.gz of the runtime's files under `prefix` in the archive.
    std::string build_archive(const std::string& prefix) {
        // The files are staged under m_root and packed with "-C staging ." so that archive entries
        // sit under `prefix`. The staging folder is then removed, leaving only the archive's
        // bytes.
        fs::path staging = m_root / "archive-src";
        for (const char* name : {"whisper-cli", "vibeasr", "ffmpeg", "ffprobe"})
            write_bytes(staging / prefix / name, std::string("#!/bin/sh\n# ") + name + "\n");
        fs::path archive = m_root / "runtime.tar.gz";
        auto made = platform::run_child({.program = "tar", .args = {"czf", archive.string(), "-C", staging.string(), "."}});
        EXPECT_TRUE(made && made->exit.success());
        fs::remove_all(staging);
        return read_bytes(archive);
    }
    // The release path on the test server, built from the runtime version tag and the archive name
    // under the "quarn/quarn" repository.
    std::string release_path() const {
        return fmt::format("/github/quarn/quarn/releases/download/{}/{}", stt::runtime_version_tag(),
                           runtime_archive_name());
    }
    fs::path runtime_dir() const { return stt::runtime_dir(paths(), stt::runtime_version_tag()); }
};

// Order: the runtime server's "updates/<tag>/" path, then the release on the code host, then each
// proxy prefix joined to that release URL.
TEST_F(RuntimeDownload, CandidatesAreTheServerTheReleaseAndItsProxies) {
    const std::string tag = "v2.0.0";
    auto list = runtime_candidates(endpoints(), tag);
    EXPECT_THAT(list, ElementsAre(server.url("/maker/updates/v2.0.0/quarn-stt-runtime-linux-x86_64.tar.gz"),
                                  server.url("/github/quarn/quarn/releases/download/v2.0.0/quarn-stt-runtime-linux-x86_64.tar.gz"),
                                  server.url("/proxy1/") + server.url("/github/quarn/quarn/releases/download/v2.0.0/"
                                                                      "quarn-stt-runtime-linux-x86_64.tar.gz")));
}

TEST_F(RuntimeDownload, TheArchiveIsFetchedVerifiedAndUnpacked) {
    std::string archive = build_archive("");
    // The digest is set before service() first builds the service, so the endpoints it copies
    // carry it.
    runtime_digest = core::sha256_hex(archive);
    server.put(release_path(), archive);
    // An incomplete runtime from before is replaced entirely.
    write_bytes(runtime_dir() / "stale", "x");
    ASSERT_TRUE(ensure_stt_runtime(paths(), service(), sink(), "whisper", "small-q5_1"));
    // The stale file shows the old folder is replaced entirely. The downloads folder is left
    // empty, and the runtimes folder holds this version's folder alone.
    EXPECT_TRUE(stt::runtime_files_present(runtime_dir()));
    EXPECT_FALSE(fs::exists(runtime_dir() / "stale"));
    EXPECT_THAT(phases(), ElementsAre("runtime_downloading", "runtime_verifying", "runtime_installing"));
    EXPECT_EQ(events().front().total_bytes, archive.size());
    EXPECT_TRUE(fs::is_empty(data_dir() / "stt-runtimes" / "downloads"));
    EXPECT_EQ(std::distance(fs::directory_iterator(runtime_dir().parent_path()), fs::directory_iterator()), 1);

    // Ready: nothing is asked and nothing is said.
    const std::size_t asked = server.paths_asked().size();
    const std::size_t said = events().size();
    ASSERT_TRUE(ensure_stt_runtime(paths(), service(), sink(), "whisper", "small-q5_1"));
    EXPECT_EQ(server.paths_asked().size(), asked);
    EXPECT_EQ(events().size(), said);
}

// The archive arrives but does not match the digest. The error starts with the expected digest, no
// runtime folder remains, and no proxy is tried.
TEST_F(RuntimeDownload, AWrongDigestStopsWithoutTryingTheProxies) {
    server.put(release_path(), build_archive(""));
    runtime_digest = std::string(64, '1');
    auto result = ensure_stt_runtime(paths(), service(), sink(), "whisper", "small-q5_1");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), ::testing::StartsWith("离线转写组件校验失败：期望 " + runtime_digest + "，实际 "));
    EXPECT_FALSE(fs::exists(runtime_dir()));
    for (const auto& asked : server.paths_asked()) EXPECT_THAT(asked, ::testing::Not(HasSubstr("/proxy1/")));
}

// The programs sit under "nested/" rather than at the top. The runtime is judged incomplete, and
// the staging folder is cleaned up.
TEST_F(RuntimeDownload, FilesInASubfolderAreIncomplete) {
    std::string archive = build_archive("nested");
    runtime_digest = core::sha256_hex(archive);
    server.put(release_path(), archive);
    auto result = ensure_stt_runtime(paths(), service(), sink(), "whisper", "small-q5_1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "离线转写组件不完整（缺少必要程序）");
    EXPECT_TRUE(fs::is_empty(runtime_dir().parent_path())) << "no staging folder stays";
}

TEST_F(RuntimeDownload, AnArchiveWithoutAKnownDigestIsNeverFetched) {
    server.put(release_path(), build_archive(""));
    for (const std::string& digest : {std::string(), std::string(64, '0')}) {
        runtime_digest = digest;
        // The service keeps the endpoints copied when it was built, so it is rebuilt to pick up
        // each new digest.
        m_service.reset();
        auto result = ensure_stt_runtime(paths(), service(), sink(), "whisper", "small-q5_1");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "quarn-stt-runtime-linux-x86_64.tar.gz 没有已知的 SHA-256 摘要，无法校验离线转写组件。"
                                  "请在“下载来源”中为它填写摘要后重试");
    }
    EXPECT_TRUE(server.paths_asked().empty());
    EXPECT_FALSE(fs::exists(runtime_dir()));
}

// No archive is stored, so every candidate answers 404. The expected text is the prefix, then each
// candidate's cause; only the first has no full-width semicolon because the text still ends with
// the colon. Events report no total and no percent.
TEST_F(RuntimeDownload, NoCandidateAnswering) {
    runtime_digest = std::string(64, '1');
    auto result = ensure_stt_runtime(paths(), service(), sink(), "whisper", "small-q5_1");
    ASSERT_FALSE(result);
    std::string expected = "离线转写组件下载失败：";
    for (const std::string& candidate : runtime_candidates(endpoints(), stt::runtime_version_tag()))
        expected += fmt::format("{}HTTP status client error (404 Not Found) for url ({})",
                                expected.ends_with("：") ? "" : "；", candidate);
    EXPECT_EQ(result.error(), expected);
    for (const auto& event : events()) {
        EXPECT_EQ(event.total_bytes, 0u);
        EXPECT_FALSE(event.percent);
    }
}

// 100 << 20 bytes is reported as 100 MB free against about 821 MB needed, runtime included. The
// only phase is "error", and the server is never asked, not even for the region.
TEST_F(Downloads, TheSpaceCheckCountsTheMargin) {
    free_space = 100ull << 20;
    auto result = download_local_model(paths(), service(), default_download_sources(), sink(), "whisper", "small-q5_1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "磁盘空间不足：需要约 821 MB（含离线转写组件），剩余 100 MB。请清理后重试，或改用更小的模型。");
    EXPECT_THAT(phases(), ElementsAre("error"));
    EXPECT_TRUE(server.paths_asked().empty());
}

// The runtime folder holds just an executable whisper-cli and the model file is present. With
// free_space 0 the call still succeeds at once: phase "done", no request, and the fifth entry of
// the answer's "models" list reports "installed".
TEST_F(Downloads, AnInstalledModelIsDoneAtOnce) {
    // whisper.cpp's program alone: the runtime archive is neither needed nor fetched.
    fs::path whisper = stt::runtime_dir(paths(), stt::runtime_version_tag()) / "whisper-cli";
    write_bytes(whisper, "#!/bin/sh\n");
    fs::permissions(whisper, fs::perms::owner_all);
    write_bytes(data_dir() / "local-asr-models" / "whisper" / "small-q5_1" / "ggml-small-q5_1.bin", "model");
    free_space = 0;  // no space check runs: nothing is needed
    auto result = download_local_model(paths(), service(), default_download_sources(), sink(), "whisper", "small-q5_1");
    ASSERT_TRUE(result) << result.error();
    EXPECT_THAT(phases(), ElementsAre("done"));
    EXPECT_TRUE(server.paths_asked().empty());
    EXPECT_EQ((*result)["models"][4]["status"], "installed");
    // An id not in the catalogue is refused with a message naming the provider and the model.
    EXPECT_EQ(download_local_model(paths(), service(), default_download_sources(), sink(), "whisper", "tiny").error(), "未知的 STT 模型：whisper/tiny");
}

// A nested attempt on the same state is refused while the outer one runs. The outer's own failure
// is returned and the flag is cleared afterwards, so a later call runs and answers 2.
TEST(ModelDownloadLock, OneInstallationAtATime) {
    shell::AppState state;
    auto outer = with_model_download_lock(state, [&]() -> Result<nlohmann::json> {
        auto inner = with_model_download_lock(state, [] { return Result<nlohmann::json>(1); });
        EXPECT_EQ(inner.error(), "已有一个模型正在下载，请等待它完成");
        return fail("first failed");
    });
    EXPECT_EQ(outer.error(), "first failed");
    EXPECT_FALSE(state.model_download);
    EXPECT_EQ(*with_model_download_lock(state, [] { return Result<nlohmann::json>(2); }), 2);
}

// The JSON keeps the seven members in this order, with a missing error as null.
TEST(DownloadProgressEvent, CarriesAllSevenMembersInOrder) {
    EXPECT_EQ(download_progress_json({"whisper", "small-q5_1", 5, 10, 50, "downloading", std::nullopt}).dump(),
              R"({"provider":"whisper","modelId":"small-q5_1","receivedBytes":5,"totalBytes":10,"percent":50,)"
              R"("phase":"downloading","error":null})");
    // Percent is capped at 100, or at a given cap such as 99. One of three gives 33, and a zero
    // total gives no percent.
    EXPECT_EQ(progress_percent(150, 100), 100u);
    EXPECT_EQ(progress_percent(150, 100, 99), 99u);
    EXPECT_EQ(progress_percent(1, 3), 33u);
    EXPECT_FALSE(progress_percent(1, 0));
}

}  // namespace
}  // namespace quarn::local_transcription
