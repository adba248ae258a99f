#pragma once
// An interpreter for tests of the bridge scripts' callers: the real python3 with the stub packages
// of tests/python_bridge/stubs (funasr, torch, modelscope, sherpa_onnx, imageio_ffmpeg,
// huggingface_hub) first on its module path.

#include <filesystem>
#include <fstream>

namespace quarn::testing {

// Writes the interpreter as an executable script "stub-python" in folder and answers its path.
inline std::filesystem::path write_stub_python(const std::filesystem::path& folder) {
    std::filesystem::path python = folder / "stub-python";
    std::ofstream(python) << "#!/bin/sh\nPYTHONPATH='" QUARN_SOURCE_DIR "/tests/python_bridge/stubs' "
                             "PYTHONDONTWRITEBYTECODE=1 exec python3 \"$@\"\n";
    std::filesystem::permissions(python, std::filesystem::perms::owner_all);
    return python;
}

}  // namespace quarn::testing
