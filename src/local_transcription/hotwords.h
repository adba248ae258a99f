#pragma once
// Hotword packages: user-kept terms in the collection `local-hotwords` that are handed to the
// engine as a hint and replaced in finished transcripts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "stt/funasr.h"

namespace quarn::platform {
class Paths;
}

namespace quarn::local_transcription {

using Json = nlohmann::json;

inline constexpr std::string_view kHotwordsCollection = "local-hotwords";

// The terms of the package, when it exists and is enabled; only a store error is an error.
Result<std::vector<Json>> load_hotword_terms(const platform::Paths& paths, const std::optional<std::string>& package_id);
// The `term` texts of the terms that are on, as stored, joined with one blank.
std::string build_hotword_text(const std::vector<Json>& terms);
// Each term that is on replaces its collapsed `term` by its collapsed `replacement`, in order, each
// on the previous one's result; matches are exact and do not overlap.
std::string apply_hotword_replacements(std::string text, const std::vector<Json>& terms);
// White-space collapsing of a JSON text, shared with the FunASR engine.
using stt::collapse_text_value;

}  // namespace quarn::local_transcription
