#pragma once
// The FunASR engine's side of its bridge script: reading the script's sentence list into
// transcript segments with speakers, and the white-space collapsing of a JSON text that the
// hotword replacements and the per-file transcription share.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quarn::stt {

using Json = nlohmann::json;

// The text of a JSON string with every run of Unicode white space made one blank and none at
// either end; the empty text for anything but a string (or no value).
std::string collapse_text_value(const Json* value);

// {"text", "segments"} from the script's answer: a top-level array is read through its first
// element; each `sentence_info` item with text becomes a segment "seg-<position>" with its times,
// speaker ("spk-<n+1>" and "发言人<n+1>" for a numeric label n), confidence and voiceprint id.
Json normalize_funasr_output(const Json& answer);

}  // namespace quarn::stt
