#pragma once
// The FunASR engine: its bridge script run in the FunASR environment, the script's sentence list
// read into transcript segments with speakers, and the white-space collapsing of a JSON text that
// the hotword replacements and the per-file transcription share.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "stt/stt.h"

namespace quarn::stt {

class FunasrEngine final : public SttEngine {
public:
    std::string_view name() const override { return "funasr"; }
    // Runs funasr_transcribe.py on the request's audio with its model folder, speaker count,
    // hotwords and context; blocks until the script ends (bounded by the audio's length).
    Result<SttOutput> transcribe(const platform::Paths& paths, const SttRequest& request) const override;
};

// The script and its arguments: the audio, --model-dir, and --expected-speakers, --hotword and
// --prompt when the request has a count other than 0, hotwords, or a context that is not blank.
std::vector<std::string> funasr_arguments(const std::string& script, const SttRequest& request);

// The text of a JSON string with every run of Unicode white space made one blank and none at
// either end; the empty text for anything but a string (or no value).
std::string collapse_text_value(const Json* value);

// {"text", "segments"} from the script's answer: a top-level array is read through its first
// element; each `sentence_info` item with text becomes a segment "seg-<position>" with its times,
// speaker ("spk-<n+1>" and "发言人<n+1>" for a numeric label n), confidence and voiceprint id.
Json normalize_funasr_output(const Json& answer);

}  // namespace quarn::stt
