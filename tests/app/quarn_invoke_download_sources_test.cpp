// The download sources a user sets through `quarn invoke`: saved, checked and put back, and a
// whisper model fetched from the user's own HTTPS host (a loopback server whose CA only the
// user's SSL_CERT_FILE names) against the digest the user gave.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/quarn_process.h"
#include "core/digest.h"
#include "support/fake_sidecars.h"
#include "support/http_server.h"
#include "support/test_ca.h"

namespace quarn::app {
namespace {

using nlohmann::json;
using quarn::testing::HttpReply;
using quarn::testing::RecordedRequest;
using testing::invoke;
using testing::invoke_error;
using testing::QuarnProcess;
using testing::write_file;
namespace fs = std::filesystem;

constexpr const char* kSmall = "ggml-small-q5_1.bin";

TEST(QuarnInvokeDownloadSources, SavedCheckedAndPutBack) {
    QuarnProcess quarn;
    // On a fresh data folder the sources equal the build's defaults with an empty sha256 map, and
    // no CA bundle is named.
    json first = invoke(quarn, "local_stt_download_sources_get");
    json defaults = first["defaults"];
    EXPECT_TRUE(defaults["modelHubHost"].is_string());
    json expected = defaults;
    expected["sha256"] = json::object();
    EXPECT_EQ(first["sources"], expected);
    EXPECT_EQ(first["caBundle"], nullptr);
    // Every file the user may vouch for, the runtime archive last.
    std::vector<std::string> names;
    // The digests list names every file the user may give a digest for; the whisper small model
    // comes first and the runtime archive last.
    for (const json& digest : first["digests"]) names.push_back(digest["name"]);
    EXPECT_EQ(names.front(), kSmall);
    EXPECT_EQ(names.back(), "quarn-stt-runtime-linux-x86_64.tar.gz");

    // 64 uppercase A's form valid hex; the saved copy is lowercased.
    const std::string digest(64, 'A');
    // The hub host is trimmed and loses its scheme and trailing slash but keeps its case and port;
    // an empty digest drops that file's entry, and an empty mirror host is kept empty.
    json saved = invoke(quarn, "local_stt_download_sources_save",
                        {{"sources",
                          {{"modelHubHost", " https://Hub.example.org:8443/ "},
                           {"modelMirrorHost", ""},
                           {"whisperRepository", "someone/whisper.cpp"},
                           {"sha256", {{kSmall, digest}, {"ggml-medium-q5_0.bin", ""}}}}}});
    EXPECT_EQ(saved["sources"]["modelHubHost"], "Hub.example.org:8443");
    EXPECT_EQ(saved["sources"]["modelMirrorHost"], "");
    EXPECT_EQ(saved["sources"]["secondHubHost"], defaults["secondHubHost"]) << "a member left out keeps the build's";
    EXPECT_EQ(saved["sources"]["whisperRepository"], "someone/whisper.cpp");
    EXPECT_EQ(saved["sources"]["sha256"], json({{kSmall, std::string(64, 'a')}}));
    // A later get in a new process answers exactly what the save answered.
    EXPECT_EQ(invoke(quarn, "local_stt_download_sources_get"), saved);

    struct Refused {
        json sources;
        std::string error;
    };
    // Each refused setting comes with its exact message; 64 zeros are refused even though they are
    // hex-shaped.
    for (const auto& [sources, error] : std::vector<Refused>{
             {{{"modelHubHost", "http://hub.example.org"}}, "modelHubHost 必须是 HTTPS 地址的主机：http://hub.example.org"},
             {{{"githubHost", "ftp://files.example.org"}}, "githubHost 必须是 HTTPS 地址的主机：ftp://files.example.org"},
             {{{"modelHubHost", ""}}, "modelHubHost 不能为空"},
             {{{"modelMirrorHost", "mirror.example.org/path"}}, "modelMirrorHost 不是有效的主机名：mirror.example.org/path"},
             {{{"modelMirrorHost", "user@mirror.example.org"}}, "modelMirrorHost 不是有效的主机名：user@mirror.example.org"},
             {{{"secondHubHost", "hub.example.org:99999"}}, "secondHubHost 不是有效的主机名：hub.example.org:99999"},
             {{{"runtimeServerHost", 5}}, "runtimeServerHost 必须是文本"},
             {{{"whisperRepository", "a/b/c"}}, "whisperRepository 应写作 所有者/名称：a/b/c"},
             {{{"whisperRepository", "../x"}}, "whisperRepository 应写作 所有者/名称：../x"},
             {{{"sha256", {{"other.bin", digest}}}}, "sha256 中的文件名不是可下载的文件：other.bin"},
             {{{"sha256", {{kSmall, "abc"}}}}, "ggml-small-q5_1.bin 的 SHA-256 应为 64 位十六进制字符：abc"},
             {{{"sha256", {{kSmall, std::string(64, '0')}}}},
              "ggml-small-q5_1.bin 的 SHA-256 应为 64 位十六进制字符：" + std::string(64, '0')},
             {{{"proxy", "x"}}, "未知的下载来源设置：proxy"},
             {json::array(), "下载来源设置必须是一个对象"},
         }) {
        EXPECT_EQ(invoke_error(quarn, "local_stt_download_sources_save", {{"sources", sources}}), error) << sources;
    }
    // After all the refusals the stored sources are unchanged.
    EXPECT_EQ(invoke(quarn, "local_stt_download_sources_get"), saved) << "a refused save changes nothing";

    // Saving null resets the sources and answers the same as the very first get.
    EXPECT_EQ(invoke(quarn, "local_stt_download_sources_save", {{"sources", nullptr}}), first);
}

// A user's hub on loopback, trusted only through SSL_CERT_FILE.
class UsersHub : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        // A fake whisper-cli is put first on PATH, so installing the model finds a runtime without
        // fetching one.
        quarn::testing::put_fake_program(bin, "whisper-cli", quarn::testing::kFakeWhisper);
        quarn.set_env("PATH", bin.string() + ":/usr/bin:/bin");
        // A quarn process that made a TLS handshake leaves OpenSSL allocations behind at exit
        // (seen in every such run, trusted or not); the exit code must speak of the command.
        quarn.set_env("ASAN_OPTIONS", "detect_leaks=0");
        write_file(ca_file, ca.certificate_pem());
    }
    // Points the model hub at the loopback server's port with the mirror and second hub empty, and
    // adds a digest for the small model only when one is given.
    json sources(const std::optional<std::string>& digest) const {
        json given = {{"modelHubHost", fmt::format("127.0.0.1:{}", server.port())},
                      {"modelMirrorHost", ""},
                      {"secondHubHost", ""},
                      {"whisperRepository", "someone/whisper-ggml"}};
        if (digest) given["sha256"] = {{kSmall, *digest}};
        return given;
    }
    // The model's phases and the answer (or the error) of one installation.
    std::pair<std::vector<std::string>, std::string> install() {
        // Runs one installation with --events, so the model's phases arrive on stdout before the
        // answer.
        auto done = quarn.run({"invoke", "--events", "local_stt_download_model",
                               json({{"provider", "whisper"}, {"modelId", "small-q5_1"}}).dump()});
        std::vector<std::string> phases;
        std::istringstream out(done.out);
        for (std::string line; std::getline(out, line);) {
            json value = json::parse(line);
            // Only event lines carry a phase; the final answer line has no "event" member.
            if (value.contains("event")) phases.push_back(value["payload"]["phase"]);
        }
        if (done.exit_code == 0) return {phases, "ok"};
        // Parsed without exceptions; if the last stderr line is not a JSON string, the whole
        // stderr is returned so the failing assertion shows it.
        json error = json::parse(testing::last_line(done.err), nullptr, false);
        return {phases, error.is_string() ? error.get<std::string>() : done.err};
    }
    // The only path the server answers with the model: repository, then resolve/main, then the
    // file name.
    std::string model_path() const { return "/someone/whisper-ggml/resolve/main/ggml-small-q5_1.bin"; }

    QuarnProcess quarn;
    fs::path bin = quarn.data_home() / "bin";
    fs::path ca_file = quarn.data_home() / "my-ca.pem";
    quarn::testing::TestCa ca = quarn::testing::TestCa::create();
    const std::string body = std::string(4096, 'g');
    // Any other path gets 404; HEAD gets an empty body and GET the 4096-byte body.
    quarn::testing::ScriptedHttpServer server{[this](const RecordedRequest& request) {
                                                  if (request.path() != model_path()) return HttpReply::status_only(404);
                                                  return HttpReply::ok(request.method == "HEAD" ? "" : body);
                                              },
                                              ca.issue_for_loopback()};
};

TEST_F(UsersHub, AModelComesFromTheUsersHostCheckedAgainstTheUsersDigest) {
    // Without a digest nothing is fetched: the build left it unset.
    invoke(quarn, "local_stt_download_sources_save", {{"sources", sources(std::nullopt)}});
    // With no digest the installation fails at once with only the error phase, and the server sees
    // no request at all.
    auto [phases, error] = install();
    EXPECT_EQ(error, "ggml-small-q5_1.bin 没有已知的 SHA-256 摘要，无法校验下载的文件。请在“下载来源”中为它填写摘要后重试");
    EXPECT_EQ(phases, std::vector<std::string>{"error"});
    EXPECT_EQ(server.request_count(), 0u);

    // The user's CA is not trusted yet: the failure names the host's TLS, not a generic text.
    invoke(quarn, "local_stt_download_sources_save", {{"sources", sources(core::sha256_hex(body))}});
    // Now the digest matches the body, but the CA is not yet trusted, so the failure must come
    // from the TLS handshake.
    std::tie(phases, error) = install();
    EXPECT_TRUE(error.starts_with("ggml-small-q5_1.bin 下载失败：")) << error;
    EXPECT_NE(error.find(server.url(model_path())), std::string::npos) << error;
    // No 404 appears, since the request never got past the handshake to a path lookup.
    EXPECT_EQ(error.find("404"), std::string::npos) << error;
    // Nothing is left in the model's folder after the failed download.
    EXPECT_FALSE(fs::exists(quarn.app_data() / "local-asr-models" / "whisper" / "small-q5_1" / kSmall));

    quarn.set_env("SSL_CERT_FILE", ca_file.string());
    // caBundle reports the path named by SSL_CERT_FILE.
    EXPECT_EQ(invoke(quarn, "local_stt_download_sources_get")["caBundle"], ca_file.string());
    std::tie(phases, error) = install();
    ASSERT_EQ(error, "ok");
    EXPECT_EQ(phases.front(), "preparing");
    // The phases run from preparing to done, and the stored file equals the server's body byte for
    // byte.
    EXPECT_EQ(phases.back(), "done");
    std::ifstream model(quarn.app_data() / "local-asr-models" / "whisper" / "small-q5_1" / kSmall, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(model), {}), body);
    // models[4] is read as this model's entry, which is now reported as installed.
    EXPECT_EQ(invoke(quarn, "local_stt_model_status")["models"][4]["status"], "installed");
}

TEST_F(UsersHub, AWrongDigestOfTheUsersIsNotTrusted) {
    quarn.set_env("SSL_CERT_FILE", ca_file.string());
    invoke(quarn, "local_stt_download_sources_save", {{"sources", sources(std::string(64, 'b'))}});
    auto [phases, error] = install();
    // The message gives the user's digest as expected and the body's hash as actual.
    EXPECT_EQ(error, fmt::format("模型校验失败：期望 {}，实际 {}", std::string(64, 'b'), core::sha256_hex(body)));
    // A download that fails its digest check leaves the model not installed.
    EXPECT_EQ(invoke(quarn, "local_stt_model_status")["models"][4]["status"], "not_installed");
}

TEST_F(UsersHub, AnUnreadableCaBundleIsNamed) {
    quarn.set_env("SSL_CERT_FILE", (quarn.data_home() / "missing.pem").string());
    invoke(quarn, "local_stt_download_sources_save", {{"sources", sources(core::sha256_hex(body))}});
    auto [phases, error] = install();
    // A missing CA bundle is named with its path before any connection is made, so the server
    // receives no request.
    EXPECT_EQ(error, "SSL_CERT_FILE 指定的证书文件不存在：" + (quarn.data_home() / "missing.pem").string());
    EXPECT_EQ(phases, std::vector<std::string>{"error"});
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace quarn::app
