// The offline runtime component: the sidecars and audio tools of this version, fetched as one
// archive from the maker's server or its GitHub release, checked against the digest this build
// knows, unpacked with tar into a staging folder and moved into place.

#include <mutex>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/random.h"
#include "core/text.h"
#include "local_transcription/download_settings.h"
#include "local_transcription/downloads.h"
#include "logging/logging.h"
#include "platform/child_process.h"
#include "store/store.h"
#include "stt/stt.h"

namespace quarn::local_transcription {
namespace {

constexpr std::uint64_t kMaxArchiveBytes = 4ull << 30;

// Best-effort removal of a file or a whole folder tree. An error is dropped, because each caller
// already returns or carries on with a result of its own.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

}  // namespace

// One fixed archive name. It appears in every candidate address and also names the .part file in
// the downloads folder.
std::string runtime_archive_name() { return "quarn-stt-runtime-linux-x86_64.tar.gz"; }

// Builds the addresses in the order ensure_stt_runtime tries them: the runtime server, then the
// release address, then that address rewritten by each proxy prefix. For example, a server base
// and two prefixes that both rewrite the address give four entries. A prefix whose rewrite leaves
// the address unchanged adds nothing, so there is no duplicate.
std::vector<std::string> runtime_candidates(const DownloadEndpoints& endpoints, std::string_view tag) {
    const std::string archive = runtime_archive_name();
    std::vector<std::string> list;
    // Sources the user left empty are left out.
    if (!endpoints.runtime_server_base.empty())
        list.push_back(fmt::format("{}updates/{}/{}", endpoints.runtime_server_base, tag, archive));
    // Without a release base no release or proxied address can be formed, so only the server entry
    // remains, if there is one.
    if (endpoints.github_base.empty()) return list;
    const std::string release = fmt::format("{}{}/releases/download/{}/{}", endpoints.github_base,
                                            endpoints.runtime_repository, tag, archive);
    list.push_back(release);
    for (const std::string& prefix : endpoints.github_proxy_prefixes) {
        std::string proxied = rewrite_github_url(release, endpoints.github_base, prefix);
        if (proxied != release) list.push_back(std::move(proxied));
    }
    return list;
}

// The digest is compared before anything is unpacked. The archive is unpacked into a fresh staging
// folder beside runtime_dir, and the programs are checked there. Only then is runtime_dir
// replaced, by a rename, so a failure up to that point leaves any existing runtime folder
// untouched.
Result<void> install_runtime_archive(const fs::path& archive, const fs::path& runtime_dir,
                                     std::string_view expected_sha256) {
    std::string digest = TRY(core::sha256_file_hex(archive));
    if (digest != expected_sha256)
        return fail(fmt::format("离线转写组件校验失败：期望 {}，实际 {}", expected_sha256, digest));
    fs::path parent = runtime_dir.parent_path();
    if (parent.empty()) return fail("无法确定运行时父目录");
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return fail(os_error_text(error));
    // A new random name for each call keeps two installs from unpacking into the same staging
    // folder.
    fs::path staging = parent / (".staging-" + core::new_uuid_v4());
    remove_quietly(staging);
    fs::create_directory(staging, error);
    if (error) return fail(os_error_text(error));
    platform::ChildCommand tar;
    tar.program = "tar";
    // tar extracts the gzip archive into the staging folder given with -C. Both paths are passed
    // as UTF-8 text.
    tar.args = {"xzf", core::to_utf8_lossy(archive.native()), "-C", core::to_utf8_lossy(staging.native())};
    platform::ChildRunOptions options;
    // tar's standard output is thrown away; success is judged only by its exit status.
    options.out.mode = platform::OutputHandling::Mode::discard;
    auto unpacked = platform::run_child(tar, options);
    if (!unpacked) return fail(fmt::format("无法解压离线转写组件：{}", unpacked.error()));
    if (!unpacked->exit.success()) {
        remove_quietly(staging);
        return fail("离线转写组件解压失败");
    }
    // The staging folder alone must hold the programs; a development runtime does not count here.
    if (!stt::runtime_files_present(staging)) {
        remove_quietly(staging);
        return fail("离线转写组件不完整（缺少必要程序）");
    }
    // symlink_status also finds a dangling link at runtime_dir. Anything there is removed first,
    // because rename cannot put a folder over a non-empty one.
    if (fs::exists(fs::symlink_status(runtime_dir, error))) {
        fs::remove_all(runtime_dir, error);
        if (error) return fail(os_error_text(error));
    }
    fs::rename(staging, runtime_dir, error);
    if (error) return fail(os_error_text(error));
    return {};
}

// Returns at once when the runtime folder for this version tag is already ready. Otherwise each
// candidate is fetched in turn. The first archive that arrives is verified and installed, or that
// failure is returned; a later candidate is tried only after a fetch fails. Progress goes out
// under the given provider and model id in three phases: downloading, verifying, installing.
Result<void> ensure_stt_runtime(const platform::Paths& paths, DownloadService& service, const ProgressSink& progress,
                                std::string_view provider, std::string_view model_id) {
    const std::string tag = stt::runtime_version_tag();
    fs::path runtime_dir = stt::runtime_dir(paths, tag);
    if (!runtime_dir.empty() && stt::runtime_ready(runtime_dir)) return {};
    // Callers (a model installation, the audio editor) share the .part file and the folder: one
    // installs, the next finds it ready.
    static std::mutex installing;
    // One lock for the whole process. Readiness is checked again under the lock, so a caller that
    // waited finds the install the first caller finished and returns.
    std::lock_guard lock(installing);
    if (!runtime_dir.empty() && stt::runtime_ready(runtime_dir)) return {};
    fs::path data = TRY(local_store::ensure_app_data_dir(paths));
    runtime_dir = stt::runtime_dir(paths, tag);
    fs::path downloads = data / "stt-runtimes" / "downloads";
    std::error_code error;
    fs::create_directories(downloads, error);
    if (error) return fail(os_error_text(error));
    // The same .part path serves every candidate. It is removed after each failed fetch and after
    // the install attempt, so no bytes from one attempt are left on disk for the next.
    const fs::path part = downloads / (runtime_archive_name() + ".part");

    auto event = [&](std::string phase, std::uint64_t received, std::uint64_t total,
                     std::optional<std::uint64_t> percent) {
        progress({std::string(provider), std::string(model_id), received, total, percent, std::move(phase), {}});
    };
    // An archive that cannot be checked is never fetched, let alone unpacked and run.
    if (!is_known_digest(service.endpoints().runtime_sha256))
        return fail(fmt::format("{} 没有已知的 SHA-256 摘要，无法校验离线转写组件。请在“下载来源”中为它填写摘要后重试",
                                runtime_archive_name()));
    const std::vector<std::string> candidates = runtime_candidates(service.endpoints(), tag);
    // Total size from probing the candidates. 0 means the size is unknown, and then the first
    // event carries no percent.
    const std::uint64_t total = service.probe_content_length(candidates);
    event("runtime_downloading", 0, total, total == 0 ? std::nullopt : std::optional<std::uint64_t>(0));

    std::vector<std::string> causes;
    for (const std::string& candidate : candidates) {
        auto fetched = service.fetch_to_file(candidate, part, kMaxArchiveBytes, [&](std::uint64_t received) {
            event("runtime_downloading", received, total, progress_percent(received, total));
        });
        if (!fetched) {
            logging::warn("", "[stt] 离线转写组件下载失败（{}）：{}", candidate, fetched.error());
            remove_quietly(part);
            causes.push_back(std::move(fetched.error()));
            continue;
        }
        // By this point every byte has been received, so verification is reported as 100 percent.
        event("runtime_verifying", total, total, 100);
        auto installed = install_runtime_archive(part, runtime_dir, service.endpoints().runtime_sha256);
        // The .part file goes whether the install worked or not. An install failure ends the call;
        // the remaining candidates are not tried.
        remove_quietly(part);
        TRY(installed);
        event("runtime_installing", 0, 0, 100);
        return {};
    }
    // Reached only when every fetch failed or there were no candidates at all. The causes are
    // combined in the order the candidates were tried.
    return fail(all_candidates_failed("离线转写组件下载失败", causes));
}

}  // namespace quarn::local_transcription
