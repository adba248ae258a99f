#pragma once
// An offline runtime folder for tests of transcription: a stand-in whisper sidecar and Debian's
// ffmpeg and ffprobe behind wrappers. The whisper answers two segments for the converted WAV, one
// at 0 and one ending at the audio's end (in whole seconds: 5 s of audio gives 0 and 4000 ms),
// and fails like whisper.cpp ("error: audio too short (<n> ms)") for audio under a second.

#include <filesystem>
#include <fstream>
#include <string_view>

namespace quarn::testing {

inline constexpr std::string_view kFakeWhisper = R"sh(#!/bin/sh
prev=
for a in "$@"; do
  case "$prev" in -of) out=$a;; -f) wav=$a;; esac
  prev=$a
done
bytes=$(stat -c %s "$wav")
ms=$(( (bytes + 16000) / 32000 * 1000 ))
if [ "$ms" -lt 1000 ]; then echo "error: audio too short ($ms ms)" >&2; exit 1; fi
cat > "$out.json" <<JSON
{"transcription":[{"offsets":{"from":0,"to":1000},"text":" first"},
{"offsets":{"from":$((ms - 1000)),"to":$ms},"text":"  last   words "}]}
JSON
)sh";

// An executable script `name` in folder.
inline void put_fake_program(const std::filesystem::path& folder, const char* name, std::string_view body) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << body;
    fs::permissions(folder / name, fs::perms::owner_all);
}

// Fills `runtime` (the version's runtime folder) so that it counts as ready.
inline void install_fake_sidecars(const std::filesystem::path& runtime) {
    auto put = [&](const char* name, std::string_view body) { put_fake_program(runtime, name, body); };
    put("whisper-cli", kFakeWhisper);
    put("ffmpeg", "#!/bin/sh\nexec /usr/bin/ffmpeg \"$@\"\n");
    put("ffprobe", "#!/bin/sh\nexec /usr/bin/ffprobe \"$@\"\n");
    put("vibeasr", "#!/bin/sh\nexit 1\n");
}

}  // namespace quarn::testing
