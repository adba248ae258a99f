// Where the user's download sources send each file, and what a file is checked against.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "local_transcription/download_settings.h"

namespace quarn::local_transcription {
namespace {

// User sources shared by these tests. Two hosts are left empty (the mirror and the runtime
// server), the second hub carries an explicit port, and digests are given for just two files, each
// 64 copies of one hex letter.
DownloadSources users_sources() {
    DownloadSources sources;
    sources.model_hub_host = "hub.example.org";
    sources.model_mirror_host = "";
    sources.second_hub_host = "second.example.org:8443";
    sources.runtime_server_host = "";
    sources.github_host = "code.example.org";
    sources.whisper_repository = "someone/whisper-ggml";
    sources.sha256 = {{"ggml-small-q5_1.bin", std::string(64, 'a')},
                      {"quarn-stt-runtime-linux-x86_64.tar.gz", std::string(64, 'c')}};
    return sources;
}

TEST(DownloadSources, CatalogueFilesMoveToTheUsersHosts) {
    struct Row {
        std::string provider, model, url, sha256;
    };
    // For each catalogue file, locate_files moves the URL onto the user's host and keeps the
    // repository path, while the whisper file also takes the user's repository. A row with an
    // empty sha256 expects the catalogue's own digest to stay.
    for (const Row& row : std::vector<Row>{
             {"whisper", "small-q5_1", "https://hub.example.org/someone/whisper-ggml/resolve/main/ggml-small-q5_1.bin",
              std::string(64, 'a')},
             {"vibeasr", "vibeasr-bitnet-1.5b",
              "https://hub.example.org/microsoft/VibeVoice-ASR-BitNet/resolve/main/vibeasr-vae-encoder-i8_s.gguf", ""},
             {"sherpa", "3dspeaker-campplus",
              "https://code.example.org/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
              "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx",
              ""},
         }) {
        auto files = locate_files(model_download_files(**model_catalogue_lookup(row.provider, row.model)), users_sources());
        ASSERT_FALSE(files.empty());
        EXPECT_EQ(files[0].url, row.url);
        // The build's digest stays where the user gave none.
        const std::string build = model_download_files(**model_catalogue_lookup(row.provider, row.model))[0].sha256;
        EXPECT_EQ(files[0].sha256, row.sha256.empty() ? build : row.sha256);
    }
    // With the code host cleared, the file hosted there gets an empty URL rather than keeping its
    // catalogue one.
    DownloadSources no_github = users_sources();
    no_github.github_host.clear();
    EXPECT_EQ(locate_files(model_download_files(**model_catalogue_lookup("sherpa", "3dspeaker-campplus")), no_github)[0].url,
              "");
}

// Each host becomes an https base ending in a slash, and an empty host gives an empty base. The
// runtime archive's digest is carried over. With the runtime server empty, the first runtime
// candidate is the release on the user's code host.
TEST(DownloadSources, EndpointsLeaveOutWhatTheUserLeftEmpty) {
    DownloadEndpoints endpoints = download_endpoints(users_sources());
    EXPECT_EQ(endpoints.hub_base, "https://hub.example.org/");
    EXPECT_EQ(endpoints.mirror_base, "");
    EXPECT_EQ(endpoints.second_hub_base, "https://second.example.org:8443/");
    EXPECT_EQ(endpoints.runtime_sha256, std::string(64, 'c'));
    for (const std::string& prefix : endpoints.github_proxy_prefixes)
        EXPECT_TRUE(prefix.ends_with("/https://code.example.org/")) << prefix;
    EXPECT_EQ(runtime_candidates(endpoints, "v1.0.0").front(),
                "https://code.example.org/" + endpoints.runtime_repository +
                    "/releases/download/v1.0.0/quarn-stt-runtime-linux-x86_64.tar.gz");
}

// Accepted here: 64 lowercase hex characters, not all zero. Rejected: all zeros, uppercase letters
// and the empty string.
TEST(DownloadSources, KnownDigests) {
    EXPECT_TRUE(is_known_digest(std::string(63, '0') + "1"));
    EXPECT_FALSE(is_known_digest(std::string(64, '0'))) << "the placeholder of an unset digest";
    EXPECT_FALSE(is_known_digest(std::string(64, 'A')));
    EXPECT_FALSE(is_known_digest(""));
}

}  // namespace
}  // namespace quarn::local_transcription
