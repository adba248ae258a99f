#pragma once
// Speakers by voice: the voice embeddings of transcript stretches (the speaker-embedding bridge
// script in the sherpa environment), voiceprints (a name and one unit-length embedding, kept in
// `local-voiceprints`) and the naming of a transcript's speakers from them.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "stt/stt.h"

namespace quarn::platform {
class Paths;
}

namespace quarn::local_transcription {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline constexpr std::string_view kVoiceprintsCollection = "local-voiceprints";
inline constexpr std::string_view kVoiceprintBackend = "3dspeaker";
// A voiceprint names a speaker from this cosine similarity up.
inline constexpr double kVoiceprintThreshold = 0.45;

// ---- Speaker embeddings ----

using stt::SegmentEmbeddings;

// The speaker model's file in its model folder (the folder is created).
Result<fs::path> voiceprint_model_file(const platform::Paths& paths);
// Whether anything exists at the model file's path.
Result<bool> voiceprint_model_installed(const platform::Paths& paths);
// {"backend": "3dspeaker" or null, "modelInstalled": bool}.
Result<Json> voiceprint_backend_status(const platform::Paths& paths);

// The file handed to the script: one compact array of {endMs, id, startMs}, nulls for missing keys.
std::string segments_file_text(const std::vector<Json>& references);
// The embedding of every referenced stretch, by running the bridge script on the audio file. An
// empty list runs nothing.
Result<SegmentEmbeddings> extract_speaker_embeddings(const platform::Paths& paths, const std::string& audio_path,
                                                     const std::vector<Json>& references, std::stop_token stop = {});
// The script's answer line: elements with a text id and at least one number; a later id replaces.
Result<SegmentEmbeddings> parse_speaker_embeddings(std::string_view output);

// The numbers of a JSON array as 64-bit floats, other items dropped; empty for a non-array.
std::vector<double> numeric_items(const Json& array);

// The speaker model as the engines reach it (whisper's diarisation): the sherpa bridge script.
class SherpaSpeakerEmbedder final : public stt::SpeakerEmbedder {
public:
    explicit SherpaSpeakerEmbedder(const platform::Paths& paths) : m_paths(paths) {}
    Result<bool> model_installed() const override;
    Result<SegmentEmbeddings> embed(const std::string& audio_path, const std::vector<Json>& references,
                                    std::stop_token stop) const override;

private:
    const platform::Paths& m_paths;
};

// ---- Voiceprints ----

// rawSpeaker, else speakerId, else speakerName: the first that is text.
std::optional<std::string> speaker_key(const Json& segment);
// The component-wise mean over the shortest non-empty length, scaled to unit length (a zero mean
// stays as it is); empty without non-empty vectors.
std::vector<double> average_embedding(const std::vector<std::vector<double>>& vectors);

// Averages the chosen segments' embeddings into a new voiceprint, stores it and names that
// speaker in the sample transcription. input: {sampleRecordId, name, sampleSegmentIds}.
Result<Json> create_voiceprint(const platform::Paths& paths, const Json& input);
// Stores the front end's object as sent, with a new updatedAt.
Result<Json> update_voiceprint(const platform::Paths& paths, Json voiceprint);

// ---- Matching ----

struct VoiceprintMatch {
    const Json* record = nullptr;
    double similarity = 0;
};
// The record whose embedding is most similar to the query (a later one wins a tie); none when no
// record has an embedding array.
std::optional<VoiceprintMatch> best_voiceprint_match(const std::vector<Json>& records, std::span<const double> query);
// One {id, speakerKey, startMs, endMs} per speaker key: that speaker's longest timed segment (the
// earlier of equals), in the order the speakers first take part.
std::vector<Json> voiceprint_representatives(const std::vector<Json>& segments);
// Sets speakerName and voiceprintId on every segment of a matched speaker key.
void name_matched_speakers(std::vector<Json>& segments,
                           const std::unordered_map<std::string, const Json*>& matches);
// Names the transcript's speakers from the stored voiceprints. Only a failed listing or model
// lookup fails; a failed extraction is logged and leaves the segments as they were.
Result<void> match_voiceprints(const platform::Paths& paths, const std::string& audio_path, std::vector<Json>& segments,
                               std::stop_token stop = {});
// The same with the speaker model the caller hands in.
Result<void> match_voiceprints(const platform::Paths& paths, const std::string& audio_path, std::vector<Json>& segments,
                               const stt::SpeakerEmbedder& embedder, std::stop_token stop = {});

}  // namespace quarn::local_transcription
