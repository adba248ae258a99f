// Voiceprints: creating one from chosen segments of a stored transcription (their embeddings
// averaged to unit length), naming that speaker in the sample at once, and updating one as the
// front end sends it.

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "core/random.h"
#include "core/text.h"
#include "local_transcription/local_transcription.h"
#include "local_transcription/voiceprints.h"
#include "store/store.h"

namespace quarn::local_transcription {
namespace {

// Counts only a string member; any other type, and any non-object input, counts as absent.
const Json* text_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? &*found : nullptr;
}

std::vector<Json> segments_of(const Json& record) {
    if (record.is_object() && record.contains("segments") && record["segments"].is_array())
        return record["segments"].get<std::vector<Json>>();
    return {};
}

std::set<std::string> speaker_keys_of(const std::vector<Json>& segments) {
    std::set<std::string> keys;
    for (const Json& segment : segments)
        if (auto key = speaker_key(segment)) keys.insert(std::move(*key));
    return keys;
}

// Names the speakers in the sample record as it stands now: read and written under the
// collection's lock, so a job that stored the record meanwhile keeps everything but these names.
Result<void> name_speakers_in_sample(const platform::Paths& paths, std::string_view record_id,
                                     const std::set<std::string>& keys, const Json& voiceprint) {
    // Locks before reading and writes under the same lock, so no other write lands between this
    // read and this write.
    fs::path file = TRY(local_store::collection_index_path(paths, kTranscriptionsCollection));
    auto lock = TRY(local_store::lock_collection(file));
    std::vector<Json> records = TRY(local_store::read_records(file));
    for (Json& record : records) {
        const Json* id = text_member(record, "id");
        // Only the first record with this id is changed.
        if (!id || id->get_ref<const std::string&>() != record_id) continue;
        if (!record.is_object()) return fail("Stored record must be an object");
        std::vector<Json> segments = segments_of(record);
        for (Json& segment : segments) {
            auto key = speaker_key(segment);
            // Matches by speaker key, so every segment of a chosen speaker is named, not only the
            // selected ones.
            if (!segment.is_object() || !key || !keys.contains(*key)) continue;
            segment["speakerName"] = voiceprint["name"];
            segment["voiceprintId"] = voiceprint["id"];
        }
        record["segments"] = std::move(segments);
        record["updatedAt"] = local_store::now_timestamp();
        return local_store::write_records(file, records);
    }
    return {};  // the record went meanwhile: nothing to name
}

}  // namespace

// The first string among rawSpeaker, speakerId and speakerName, in that order; while rawSpeaker is
// present, a name set from a voiceprint does not change the key.
std::optional<std::string> speaker_key(const Json& segment) {
    for (const char* key : {"rawSpeaker", "speakerId", "speakerName"})
        if (const Json* value = text_member(segment, key)) return value->get<std::string>();
    return std::nullopt;
}

// Ignores empty vectors, cuts the rest to the shortest length, averages them and scales the mean
// to unit length. Example: [3,0] and [3,8,5] give length 2, mean [3,4] and norm 5, so [0.6,0.8].
// With no non-empty vectors the result is empty; an all-zero mean is returned unscaled.
std::vector<double> average_embedding(const std::vector<std::vector<double>>& vectors) {
    std::size_t count = 0, length = 0;
    for (const auto& vector : vectors) {
        if (vector.empty()) continue;
        length = count == 0 ? vector.size() : std::min(length, vector.size());
        ++count;
    }
    if (count == 0) return {};
    std::vector<double> mean(length, 0.0);
    for (const auto& vector : vectors)
        for (std::size_t i = 0; i < length && !vector.empty(); ++i) mean[i] += vector[i];
    double squares = 0;
    for (double& component : mean) {
        component /= static_cast<double>(count);
        squares += component * component;
    }
    if (squares > 0) {
        double norm = std::sqrt(squares);
        for (double& component : mean) component /= norm;
    }
    return mean;
}

// Checks the input, finds the sample record, embeds the requested segments from its sourcePath,
// and stores the voiceprint before naming the speakers in the sample. A failure in that last step
// is returned although the voiceprint is already stored.
Result<Json> create_voiceprint(const platform::Paths& paths, const Json& input) {
    const Json* record_id = text_member(input, "sampleRecordId");
    if (!record_id) return fail("Sample record id is required");
    const Json* name = text_member(input, "name");
    if (!name || core::is_blank_text(name->get_ref<const std::string&>())) return fail("Voiceprint name is required");
    std::vector<std::string> requested;
    // Non-string ids are dropped; with no list nothing is selected, which fails once the
    // timestamps are checked.
    if (input.contains("sampleSegmentIds") && input["sampleSegmentIds"].is_array())
        for (const Json& id : input["sampleSegmentIds"])
            if (id.is_string()) requested.push_back(id.get<std::string>());

    auto records = TRY(local_store::list_records(paths, kTranscriptionsCollection));
    const Json* sample = nullptr;
    for (const Json& record : records) {
        const Json* id = text_member(record, "id");
        if (id && *id == *record_id) {
            sample = &record;
            break;
        }
    }
    if (!sample) return fail("Local transcription not found");
    const Json* source_path = text_member(*sample, "sourcePath");
    if (!source_path) return fail("Source path is required");

    std::vector<Json> selected;
    // Selected segments follow the sample's order, not the requested order.
    for (const Json& segment : segments_of(*sample)) {
        const Json* id = text_member(segment, "id");
        if (id && std::find(requested.begin(), requested.end(), id->get_ref<const std::string&>()) != requested.end())
            selected.push_back(segment);
    }
    std::vector<Json> references;
    for (const Json& segment : selected)
        if (auto reference = stt::timed_reference(segment)) references.push_back(std::move(*reference));
    if (references.empty()) return fail("Selected segment does not have usable audio timestamps");
    // The model check comes after the input and sample checks, so those errors are reported first.
    if (!TRY(voiceprint_model_installed(paths))) return fail("本地声纹模型未安装，请先在设置中下载声纹模型");

    auto embeddings = TRY(extract_speaker_embeddings(paths, source_path->get<std::string>(), references));
    std::vector<std::vector<double>> vectors;
    // A reference for which the extractor returned no embedding is left out of the average.
    for (const Json& reference : references) {
        const Json* id = text_member(reference, "id");
        if (!id) continue;
        if (auto found = embeddings.find(id->get<std::string>()); found != embeddings.end())
            vectors.push_back(found->second);
    }
    auto embedding = average_embedding(vectors);
    if (embedding.empty()) return fail("Voiceprint embedding extraction failed");

    std::string now = local_store::now_timestamp();
    // sampleSegmentIds keeps every requested id, including any that matched no segment.
    Json voiceprint = {{"id", "voiceprint:" + core::new_uuid_v4()},
                       {"name", *name},
                       {"createdAt", now},
                       {"updatedAt", now},
                       {"sampleRecordId", *record_id},
                       {"sampleSegmentIds", requested},
                       {"embedding", embedding},
                       {"backend", kVoiceprintBackend},
                       {"sampleText", ""}};
    // The selected segments' texts are joined with newlines; segments without string text add
    // nothing.
    std::string sample_text;
    bool first = true;
    for (const Json& segment : selected) {
        const Json* text = text_member(segment, "text");
        if (!text) continue;
        if (!std::exchange(first, false)) sample_text += '\n';
        sample_text += text->get_ref<const std::string&>();
    }
    voiceprint["sampleText"] = std::move(sample_text);
    TRY(local_store::upsert_record(paths, kVoiceprintsCollection, voiceprint));

    auto keys = speaker_keys_of(selected);
    // Naming runs only when some selected segment has a speaker key.
    if (!keys.empty()) TRY(name_speakers_in_sample(paths, record_id->get_ref<const std::string&>(), keys, voiceprint));
    return voiceprint;
}

// Stores the object as sent, with only updatedAt set here, and returns the upsert's result.
Result<Json> update_voiceprint(const platform::Paths& paths, Json voiceprint) {
    if (!voiceprint.is_object()) return fail("Voiceprint must be an object");
    voiceprint["updatedAt"] = local_store::now_timestamp();
    return local_store::upsert_record(paths, kVoiceprintsCollection, std::move(voiceprint));
}

}  // namespace quarn::local_transcription
