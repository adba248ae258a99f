// Where the bridge scripts are, and the check that a script is the one this build was made with:
// a script (and the helper module it imports) whose SHA-256 differs from the digest recorded at
// build time is never run, so a file swapped in the resources folder cannot run in the user's name.

#include <array>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/text.h"
#include "python_bridge/python_bridge.h"
#include "store/store.h"

namespace quarn::python_bridge {
namespace {

// Far above any bridge script; a bigger file is not one.
constexpr std::uintmax_t kMaxScriptBytes = 1u << 20;

struct ScriptFile {
    std::string_view name;
    std::string_view sha256;
};

constexpr std::array<ScriptFile, 6> kScripts = {{
    {"funasr_transcribe.py", QUARN_BRIDGE_SHA256_FUNASR},
    {"mlx_transcribe.py", QUARN_BRIDGE_SHA256_MLX},
    {"whisperx_transcribe.py", QUARN_BRIDGE_SHA256_WHISPERX},
    {"qwen3_transcribe.py", QUARN_BRIDGE_SHA256_QWEN3},
    {"moss_transcribe.py", QUARN_BRIDGE_SHA256_MOSS},
    {"sherpa_voiceprint.py", QUARN_BRIDGE_SHA256_SHERPA},
}};
constexpr ScriptFile kHelperModule{"quarn_bridge.py", QUARN_BRIDGE_SHA256_HELPER};

std::string path_text(const fs::path& path) { return core::to_utf8_lossy(path.native()); }

Result<void> verify(const fs::path& file, std::string_view expected) {
    std::error_code error;
    auto size = fs::file_size(file, error);
    if (error) return fail(fmt::format("无法读取 Python 桥脚本 {}：{}", path_text(file), os_error_text(error)));
    if (size > kMaxScriptBytes) return fail(fmt::format("Python 桥脚本过大：{}", path_text(file)));
    auto bytes = local_store::read_file_if_exists(file);
    if (!bytes || !*bytes)
        return fail(fmt::format("无法读取 Python 桥脚本 {}：{}", path_text(file),
                                bytes ? std::string("file disappeared") : bytes.error()));
    std::string actual = core::sha256_hex(**bytes);
    if (actual != expected)
        return fail(fmt::format("Python 桥脚本校验失败：{}（期望 {}，实际 {}）", path_text(file), expected, actual));
    return {};
}

}  // namespace

std::string path_argument(std::string_view path) {
    std::error_code error;
    fs::path absolute = fs::absolute(fs::path(path), error);
    return error ? std::string(path) : path_text(absolute.lexically_normal());
}

std::string_view bridge_script_name(BridgeScript script) { return kScripts[static_cast<std::size_t>(script)].name; }

Result<fs::path> verified_bridge_script(const fs::path& folder, BridgeScript script) {
    const auto& file = kScripts[static_cast<std::size_t>(script)];
    fs::path path = folder / file.name;
    TRY(verify(path, file.sha256));
    TRY(verify(folder / kHelperModule.name, kHelperModule.sha256));
    return path;
}

Result<fs::path> bridge_script_path(BridgeScript script) {
    fs::path dev = fs::path(QUARN_BRIDGE_DEV_DIR);
    std::error_code error;
    if (fs::exists(dev / bridge_script_name(script), error)) return verified_bridge_script(dev, script);
    return verified_bridge_script(fs::path(QUARN_BRIDGE_RESOURCE_DIR), script);
}

}  // namespace quarn::python_bridge
