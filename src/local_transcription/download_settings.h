#pragma once
// The user's download sources: the hosts that model files and the runtime archive come from (the
// build's hosts until the user changes them), the digests the user vouches for, and the CA bundle
// named by SSL_CERT_FILE. Kept in <data>/local-stt-config/download-sources.json; every download
// reads them afresh.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "local_transcription/downloads.h"
#include "local_transcription/models.h"

namespace quarn::platform {
class Paths;
}

namespace quarn::local_transcription {

struct DownloadSources {
    // Each a host with an optional port; empty leaves that source out (the hub excepted).
    std::string model_hub_host;
    std::string model_mirror_host;
    std::string second_hub_host;
    std::string runtime_server_host;
    std::string github_host;
    std::string whisper_repository;  // owner/name on the hub of the whisper GGML files
    // File name to the SHA-256 the user vouches for; it wins over the build's digest.
    std::map<std::string, std::string> sha256;
};

// The build's sources, with no digest of the user's.
DownloadSources default_download_sources();

// Reads the JSON form: an object whose members (modelHubHost, modelMirrorHost, secondHubHost,
// runtimeServerHost, githubHost, whisperRepository, sha256) are optional, a missing one taking
// the build's value. Hosts may be written as "https://host[:port]/"; other schemes are refused.
// Digests are 64 hexadecimal characters for a catalogue file or the runtime archive; an empty
// one is dropped.
Result<DownloadSources> read_download_sources(const nlohmann::json& value);
// The JSON form, digests by file name.
nlohmann::json download_sources_json(const DownloadSources& sources);

// The saved sources, else the build's. A file that does not read is set aside and the build's
// sources serve.
Result<DownloadSources> load_download_sources(const platform::Paths& paths);
Result<void> save_download_sources(const platform::Paths& paths, const DownloadSources& sources);

// A digest a download can be checked against: 64 lower-case hexadecimal characters, not the
// all-zero placeholder of a build that left it unset.
bool is_known_digest(std::string_view digest);

// The endpoints of these sources; the runtime archive's digest is the user's, else the build's.
DownloadEndpoints download_endpoints(const DownloadSources& sources);
// Catalogue files as these sources serve them: addresses moved from the build's hosts (and
// whisper repository) to the user's, each digest the user's for that file name, else the build's.
std::vector<ModelFileSpec> locate_files(const std::vector<ModelFileSpec>& files, const DownloadSources& sources);

// The names a digest may be given for, each with the build's digest when it has one:
// the catalogue's download files in catalogue order, then the runtime archive.
std::vector<std::pair<std::string, std::optional<std::string>>> digest_names();

// The certificates of the bundle named by SSL_CERT_FILE (trusted beside the system's for
// downloads); none when it is unset or empty. A bundle that cannot be read, or holds no
// certificate, is an error that names it.
Result<std::optional<std::string>> user_ca_bundle();

// The answer of local_stt_download_sources_get: {sources, defaults, digests, caBundle}.
Result<nlohmann::json> download_sources_answer(const platform::Paths& paths);

// The service for the next download: the saved sources and the user's CA bundle. The same
// service serves while neither changes, so the region is detected once.
Result<std::shared_ptr<DownloadService>> download_service_for(const platform::Paths& paths);

}  // namespace quarn::local_transcription
