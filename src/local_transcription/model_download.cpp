// Installing a catalogue model, one at a time in the process: the space check, then either the
// engine's download script (its folder's growth reported by a poller thread) or the catalogue's
// files fetched from their candidate addresses, checked against their digests and moved into place.

#include <atomic>
#include <condition_variable>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "core/text.h"
#include "core/thread.h"
#include "local_transcription/download_settings.h"
#include "local_transcription/downloads.h"
#include "logging/logging.h"
#include "python_bridge/python_bridge.h"
#include "shell/startup.h"
#include "storage/storage.h"
#include "store/store.h"
#include "stt/stt.h"

namespace quarn::local_transcription {
namespace {

// A margin of 640 MiB (640 << 20 bytes) that check_space demands on top of the model's own bytes.
constexpr std::uint64_t kSpaceMargin = 640ull << 20;
// A body cap of 16 GiB for a file whose catalogue size is zero.
constexpr std::uint64_t kUnknownSizeCap = 16ull << 30;

// These providers install through a Python download script rather than by fetching files.
// prepare_script must cover the same set: any provider that reaches it unmatched falls into the
// qwen3 branch.
bool is_scripted(std::string_view provider) {
    return provider == "mlx" || provider == "moss" || provider == "qwen3" || provider == "funasr" ||
           provider == "whisperx";
}

// symlink_status makes a dangling link count as present. An error while reading the status counts
// as absent.
bool entry_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// Stamps every progress event with the provider and model id. It holds the sink by reference, so
// the sink must outlive the reporter and any poller using it.
class Reporter {
public:
    Reporter(const ProgressSink& sink, std::string_view provider, std::string_view model_id)
        : m_sink(sink), m_provider(provider), m_model_id(model_id) {}
    void operator()(std::string phase, std::uint64_t received = 0, std::uint64_t total = 0,
                    std::optional<std::uint64_t> percent = std::nullopt) const {
        m_sink({m_provider, m_model_id, received, total, percent, std::move(phase), {}});
    }
    // Announces the failure and hands its text back.
    std::string error(std::string text) const {
        // An error event carries zero sizes and no percent.
        m_sink({m_provider, m_model_id, 0, 0, std::nullopt, "error", text});
        return text;
    }

private:
    const ProgressSink& m_sink;
    std::string m_provider;
    std::string m_model_id;
};

// Reports the folder's size until stopped; the first report comes at once.
class FolderPoller {
public:
    // The thread takes the folder, total and interval by copy and the reporter by reference. It
    // starts in the initializer, which is why m_thread is declared after the mutex, condition and
    // flag.
    FolderPoller(const Reporter& report, fs::path folder, std::uint64_t total, std::chrono::milliseconds interval)
        : m_thread(core::spawn_named_thread("quarn-stt-poll", [=, this, &report] {
              std::unique_lock lock(m_mutex);
              while (!m_stop) {
                  // The lock is released while measuring, so the destructor can set the stop flag
                  // without waiting on a slow dir_size. A failed measurement reports whatever size
                  // it left.
                  lock.unlock();
                  std::uint64_t size = 0;
                  storage::dir_size(folder, size);
                  report("downloading", size, total, progress_percent(size, total, 99));
                  lock.lock();
                  // The predicate makes the wait return as soon as m_stop is set, so stopping
                  // never waits out a full interval.
                  m_wake.wait_for(lock, interval, [this] { return m_stop; });
              }
          })) {}
    // The flag is set under the mutex before notifying, so the wake-up cannot be lost. join then
    // waits for any measurement in progress to finish.
    ~FolderPoller() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;  // last: starts once the members above exist
};

struct ScriptPlan {
    python_bridge::BridgeScript script;
    // For funasr there is no interpreter, and run_funasr_script runs the script instead.
    std::optional<std::string> python;  // none: the FunASR runner makes its own environment ready
    // When set, the script gets "--model" with this repository and "--region".
    std::optional<std::string> repository;
};

// funasr and whisperx get their own plans. Every other provider first ensures the MLX Python; moss
// then adds its dependencies, and anything left takes the qwen3 path.
Result<ScriptPlan> prepare_script(const platform::Paths& paths, std::string_view provider, std::string_view model_id) {
    using python_bridge::BridgeScript;
    if (provider == "funasr") return ScriptPlan{BridgeScript::funasr, std::nullopt, std::nullopt};
    if (provider == "whisperx")
        return ScriptPlan{BridgeScript::whisperx, TRY(python_bridge::ensure_whisperx_python(paths)),
                          "Systran/faster-whisper-large-v3"};
    std::string python = TRY(python_bridge::ensure_mlx_python(paths));
    if (provider == "mlx") return ScriptPlan{BridgeScript::mlx, std::move(python), std::nullopt};
    if (provider == "moss") {
        TRY(python_bridge::ensure_moss_dependencies(python));
        return ScriptPlan{BridgeScript::moss, std::move(python), "quarn-ai/moss-transcribe-diarize-mlx-8bit"};
    }
    TRY(python_bridge::ensure_qwen3_dependencies(python));
    // Only the 0.6b id picks the 0.6B repository; any other id gets the 1.7B one.
    std::string repository = model_id == "qwen3-asr-0.6b-4bit" ? "mlx-community/Qwen3-ASR-0.6B-4bit"
                                                               : "mlx-community/Qwen3-ASR-1.7B-8bit";
    return ScriptPlan{BridgeScript::qwen3, std::move(python), std::move(repository)};
}

Result<nlohmann::json> install_by_script(const platform::Paths& paths, DownloadService& service, const Reporter& report,
                                         const ModelSpec& spec) {
    // This first event has no numbers. The poller's reports then give the folder size against
    // spec.size_bytes.
    report("downloading");
    fs::path dir = TRY(local_model_dir(paths, spec.provider, spec.model_id));
    ScriptPlan plan = TRY(prepare_script(paths, spec.provider, spec.model_id));
    fs::path script = TRY(python_bridge::bridge_script_path(plan.script));
    std::vector<std::string> args = {core::to_utf8_lossy(script.native()), "--download-models", "--model-dir",
                                     core::to_utf8_lossy(dir.native())};
    if (plan.repository) {
        args.insert(args.end(), {"--model", *plan.repository, "--region", service.region()});
    }
    Result<std::string> ran;
    {
        FolderPoller poller(report, dir, spec.size_bytes, service.options().folder_poll_interval);
        ran = plan.python ? python_bridge::run_python_bridge(*plan.python, args, dir)
                          : python_bridge::run_funasr_script(paths, args, dir);
    }
    if (!ran) return fail(report.error(std::move(ran.error())));
    report("done");
    // On success the caller gets a fresh status list read from disk.
    return model_status_list(paths);
}

// Measures the model folder, or the app data folder when the model folder does not exist. Unknown
// free space passes. For example, needed 190085487 plus the 671088640 margin is 861174127 bytes,
// which the message shows as 821 MB.
Result<void> check_space(const platform::Paths& paths, DownloadService& service, const fs::path& dir,
                         std::uint64_t needed) {
    fs::path measured = dir;
    if (!entry_exists(dir)) measured = TRY(local_store::ensure_app_data_dir(paths));
    auto free = service.free_space(measured);
    if (!free) return {};
    if (*free < needed + kSpaceMargin)
        return fail(fmt::format("磁盘空间不足：需要约 {} MB（含离线转写组件），剩余 {} MB。请清理后重试，或改用更小的模型。",
                                (needed + kSpaceMargin) / 1048576, *free / 1048576));
    return {};
}

}  // namespace

Result<nlohmann::json> with_model_download_lock(shell::AppState& state,
                                                const std::function<Result<nlohmann::json>()>& install) {
    bool idle = false;
    // Only a swap from false to true enters, so one install runs at a time in the process; a
    // second caller fails at once instead of waiting.
    if (!state.model_download.compare_exchange_strong(idle, true)) return fail("已有一个模型正在下载，请等待它完成");
    struct Clear {
        shell::AppState& state;
        // Clear resets the flag on every way out of install, returned errors and exceptions alike.
        ~Clear() { state.model_download = false; }
    } clear{state};
    return install();
}

Result<void> install_model_files(DownloadService& service, const ProgressSink& progress, std::string_view provider,
                                 std::string_view model_id, const fs::path& dir, const std::vector<ModelFileSpec>& files) {
    // Any entry already present under a file's name is skipped, so a rerun continues file by file.
    // Every remaining digest is checked before anything is fetched.
    const Reporter report(progress, provider, model_id);
    std::vector<ModelFileSpec> remaining;
    for (const ModelFileSpec& file : files)
        if (!entry_exists(dir / file.name)) remaining.push_back(file);
    if (remaining.empty()) return {};
    // A file is trusted only against a digest: one the build left unset must come from the user
    // (with the source it trusts), before anything is fetched.
    for (const ModelFileSpec& file : remaining)
        if (!is_known_digest(file.sha256))
            return fail(report.error(fmt::format(
                "{} 没有已知的 SHA-256 摘要，无法校验下载的文件。请在“下载来源”中为它填写摘要后重试", file.name)));
    const std::string region = service.region();
    report("preparing");
    // The sizes line up with `remaining` by index. A total of zero means unknown, so the first
    // event carries no percent.
    const std::vector<std::uint64_t> sizes = service.resolve_download_sizes(remaining, region);
    std::uint64_t total = 0;
    for (std::uint64_t size : sizes) total += size;
    report("downloading", 0, total, total == 0 ? std::nullopt : std::optional<std::uint64_t>(0));
    std::uint64_t counted = 0;
    for (std::size_t i = 0; i < remaining.size(); ++i) {
        const ModelFileSpec& file = remaining[i];
        const fs::path destination = dir / file.name;
        const fs::path part = dir / fmt::format("{}.part", file.name);
        // The candidate addresses are tried in order, and the first successful fetch ends the
        // loop.
        const std::vector<std::string> candidates = service.mirror_candidates(file.url, region);
        // The catalogue's exact size bounds the body; a probed size may be a server's guess.
        const std::uint64_t cap = file.size_bytes != 0 ? file.size_bytes : kUnknownSizeCap;
        std::vector<std::string> causes;
        bool fetched = false;
        for (const std::string& candidate : candidates) {
            auto got = service.fetch_to_file(candidate, part, cap, [&](std::uint64_t received) {
                // Progress counts the bytes of earlier files plus what this file has received so
                // far.
                report("downloading", counted + received, total, progress_percent(counted + received, total));
            });
            if (got) {
                fetched = true;
                break;
            }
            logging::warn("", "[stt] 模型文件下载失败（{}）：{}", candidate, got.error());
            std::error_code ignored;
            // A failed candidate's partial file is removed, so the next candidate starts from an
            // empty .part.
            fs::remove(part, ignored);
            causes.push_back(std::move(got.error()));
        }
        if (!fetched) return fail(report.error(all_candidates_failed(fmt::format("{} 下载失败", file.name), causes)));
        // The count advances by the resolved size rather than the bytes received, so it stays on
        // the same scale as total.
        counted += sizes[i];
        report("verifying", counted, total, progress_percent(counted, total));
        // The digest is taken of the .part file. On a mismatch the file is removed so the next
        // attempt fetches it again; when the digest cannot be read, the file is left in place.
        auto digest = core::sha256_file_hex(part);
        if (!digest) return fail(report.error(std::move(digest.error())));
        if (*digest != file.sha256) {
            std::error_code ignored;
            fs::remove(part, ignored);
            return fail(report.error(fmt::format("模型校验失败：期望 {}，实际 {}", file.sha256, *digest)));
        }
        std::error_code moved;
        // The final name appears only after the digest matches. is_model_installed checks only
        // that this name exists.
        fs::rename(part, destination, moved);
        if (moved) return fail(report.error(os_error_text(moved)));
    }
    return {};
}

Result<nlohmann::json> download_local_model(const platform::Paths& paths, DownloadService& service,
                                            const DownloadSources& sources, const ProgressSink& progress,
                                            std::string_view provider, std::string_view model_id) {
    const ModelSpec& spec = *TRY(model_catalogue_lookup(provider, model_id));
    const Reporter report(progress, provider, model_id);
    auto dir = local_model_dir(paths, provider, model_id);
    if (!dir) return fail(report.error(std::move(dir.error())));
    const std::vector<ModelFileSpec> files = model_download_files(spec);
    std::uint64_t needed = 0;
    // A script-installed model needs its whole catalogue size. Otherwise only missing files count,
    // so a complete file set needs nothing and skips the space check.
    if (files.empty()) {
        needed = spec.size_bytes;
    } else {
        for (const ModelFileSpec& file : files)
            if (!entry_exists(*dir / file.name)) needed += file.size_bytes;
    }
    if (needed != 0) {
        if (auto space = check_space(paths, service, *dir, needed); !space)
            return fail(report.error(std::move(space.error())));
    }
    // Script providers return from here and skip the sherpa and engine-program steps.
    if (is_scripted(provider)) return install_by_script(paths, service, report, spec);
    // sherpa needs its Python environment. Every other file-based engine needs its program, found
    // by resolve_sidecar.
    if (provider == "sherpa") {
        if (auto python = python_bridge::ensure_sherpa_python(paths); !python)
            return fail(report.error(std::move(python.error())));
    } else if (auto program = stt::resolve_sidecar(paths, provider); !program) {
        // The engine's program comes with the runtime archive only when the user has none of their
        // own and the archive can be checked; otherwise the lookup's text says what to install.
        if (!is_known_digest(service.endpoints().runtime_sha256)) return fail(report.error(std::move(program.error())));
        if (auto runtime = ensure_stt_runtime(paths, service, progress, provider, model_id); !runtime)
            return fail(report.error(std::move(runtime.error())));
    }
    // Reached by a non-script provider whose entry lists neither files nor a url.
    if (files.empty()) return fail(report.error(fmt::format("模型 {} 没有可下载的文件", model_id)));
    // The files pass through locate_files with the user's sources before they are fetched.
    TRY(install_model_files(service, progress, provider, model_id, *dir, locate_files(files, sources)));
    report("done");
    return model_status_list(paths);
}

}  // namespace quarn::local_transcription
