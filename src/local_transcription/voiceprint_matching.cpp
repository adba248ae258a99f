// Naming a new transcript's speakers from the stored voiceprints: each speaker is compared once,
// on its longest segment, and a voiceprint close enough gives its segments a name and an id.

#include <compare>

#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "local_transcription/voiceprints.h"
#include "store/store.h"

namespace quarn::local_transcription {
namespace {

// An absent key gives none; otherwise the result is whatever stt::json_int64 makes of the value.
std::optional<std::int64_t> integer_time(const Json& segment, const char* key) {
    auto found = segment.find(key);
    return found == segment.end() ? std::nullopt : stt::json_int64(*found);
}

}  // namespace

// Skips records without an array embedding; an empty or all-skipped list gives none. The match
// points into records, so it is valid only while that vector lives unchanged.
std::optional<VoiceprintMatch> best_voiceprint_match(const std::vector<Json>& records, std::span<const double> query) {
    std::optional<VoiceprintMatch> best;
    for (const Json& record : records) {
        if (!record.is_object() || !record.contains("embedding") || !record["embedding"].is_array()) continue;
        double similarity = stt::cosine_similarity(numeric_items(record["embedding"]), query);
        // The total order of doubles; on equal similarity the later record wins.
        if (!best || std::strong_order(similarity, best->similarity) >= 0) best = VoiceprintMatch{&record, similarity};
    }
    return best;
}

// Keeps, for each speaker key in first-seen order, its segment with the longest positive span; on
// equal length the earlier segment stays. Example: speaker A at 0–1000 and 5000–8000 is
// represented by 5000–8000, which is 3000 ms.
std::vector<Json> voiceprint_representatives(const std::vector<Json>& segments) {
    struct Choice {
        std::string key;
        const Json* segment;
        std::int64_t start, end;
        unsigned __int128 duration;
    };
    std::vector<Choice> choices;
    for (const Json& segment : segments) {
        if (!segment.is_object()) continue;
        auto key = speaker_key(segment);
        auto start = integer_time(segment, "startMs");
        auto end = integer_time(segment, "endMs");
        if (!key || !start || !end || *end <= *start) continue;
        // The difference is taken in 128 bits, so even extreme int64 times cannot overflow, and
        // end > start keeps it positive.
        auto duration = static_cast<unsigned __int128>(static_cast<__int128>(*end) - *start);
        auto chosen = std::find_if(choices.begin(), choices.end(), [&](const Choice& c) { return c.key == *key; });
        if (chosen == choices.end())
            choices.push_back({std::move(*key), &segment, *start, *end, duration});
        else if (duration > chosen->duration)
            *chosen = {std::move(*key), &segment, *start, *end, duration};
    }
    std::vector<Json> representatives;
    for (const Choice& choice : choices) {
        auto id = choice.segment->find("id");
        // The id is copied as stored, or null; only string ids are looked up among the embeddings
        // later.
        representatives.push_back(Json{{"id", id != choice.segment->end() ? *id : Json(nullptr)},
                                       {"speakerKey", choice.key},
                                       {"startMs", choice.start},
                                       {"endMs", choice.end}});
    }
    return representatives;
}

// Overwrites speakerName and voiceprintId on every segment of a matched key, using null where the
// voiceprint lacks a name or id; segments of unmatched keys are left as they were.
void name_matched_speakers(std::vector<Json>& segments, const std::unordered_map<std::string, const Json*>& matches) {
    for (Json& segment : segments) {
        if (!segment.is_object()) continue;
        auto key = speaker_key(segment);
        if (!key) continue;
        auto match = matches.find(*key);
        if (match == matches.end()) continue;
        const Json& record = *match->second;
        segment["speakerName"] = record.contains("name") ? record["name"] : Json(nullptr);
        segment["voiceprintId"] = record.contains("id") ? record["id"] : Json(nullptr);
    }
}

Result<void> match_voiceprints(const platform::Paths& paths, const std::string& audio_path, std::vector<Json>& segments,
                               std::stop_token stop) {
    // Uses the embedder built for these paths; the overload below takes any embedder.
    return match_voiceprints(paths, audio_path, segments, SherpaSpeakerEmbedder(paths), std::move(stop));
}

Result<void> match_voiceprints(const platform::Paths& paths, const std::string& audio_path, std::vector<Json>& segments,
                               const stt::SpeakerEmbedder& embedder, std::stop_token stop) {
    // Failing to list voiceprints or to ask about the model is passed on; each other shortfall
    // below returns success with the segments untouched.
    auto voiceprints = TRY(local_store::list_records(paths, kVoiceprintsCollection));
    // The cheap checks come before the model question and the embedding run, which reads the
    // audio.
    if (segments.empty() || voiceprints.empty()) return {};
    auto representatives = voiceprint_representatives(segments);
    if (representatives.empty()) return {};
    if (!TRY(embedder.model_installed())) return {};
    std::vector<Json> candidates;
    // Only voiceprints of kVoiceprintBackend become candidates; records of any other backend are
    // never compared.
    for (Json& record : voiceprints)
        if (record.is_object() && record.contains("backend") && record["backend"] == kVoiceprintBackend)
            candidates.push_back(std::move(record));
    if (candidates.empty()) return {};

    auto embeddings = embedder.embed(audio_path, representatives, std::move(stop));
    // An embedding failure is logged, and the transcript stays without names instead of the job
    // failing.
    if (!embeddings) {
        logging::warn("", "[stt] 声纹匹配失败，保留转写结果：{}", embeddings.error());
        return {};
    }
    std::unordered_map<std::string, const Json*> matches;
    for (const Json& representative : representatives) {
        // A representative without a string id, or without an embedding for it, leaves that
        // speaker unnamed.
        if (!representative["id"].is_string()) continue;
        auto embedding = embeddings->find(representative["id"].get<std::string>());
        if (embedding == embeddings->end()) continue;
        auto best = best_voiceprint_match(candidates, embedding->second);
        // A speaker is named only when its best similarity reaches kVoiceprintThreshold.
        if (best && best->similarity >= kVoiceprintThreshold)
            matches[representative["speakerKey"].get<std::string>()] = best->record;
    }
    name_matched_speakers(segments, matches);
    return {};
}

}  // namespace quarn::local_transcription
