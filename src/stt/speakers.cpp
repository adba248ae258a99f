// Speakers of a transcript whose engine gives none: one speaker for every segment, or numbered
// speakers grouped by voice, one pass of online clustering over the segments' voice embeddings.

#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "stt/stt.h"

namespace quarn::stt {
namespace {

// A shorter stretch says too little about a voice to open or move a cluster.
constexpr double kMinClusterSeconds = 1.5;
// Cosine similarity from which a voice joins an existing speaker.
constexpr double kJoinSimilarity = 0.35;

// A missing key or a non-integer value gives nullopt, which callers treat as 0 or as no time.
std::optional<std::int64_t> integer_ms(const Json& segment, const char* key) {
    auto found = segment.find(key);
    return found == segment.end() ? std::nullopt : json_int64(*found);
}

// Only string ids count; a segment with a numeric or missing id is skipped by labelling.
const std::string* text_id(const Json& segment) {
    if (!segment.is_object()) return nullptr;
    auto found = segment.find("id");
    return found != segment.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// number is 1-based, e.g. 1 gives "spk-1" and "发言人1"; raw keeps the engine-side label separately.
void set_speaker(Json& segment, std::size_t number, Json raw) {
    segment["speakerId"] = fmt::format("spk-{}", number);
    segment["speakerName"] = fmt::format("发言人{}", number);
    segment["rawSpeaker"] = std::move(raw);
}

// centroid is the running mean of the member voices' embeddings; members counts them and weights
// each update.
struct Cluster {
    std::vector<double> centroid;
    std::uint64_t members = 0;
};

}  // namespace

// Needs an id and integer times with start before end, so zero-length or reversed segments get no
// embedding; only id, startMs and endMs are passed on.
std::optional<Json> timed_reference(const Json& segment) {
    if (!segment.is_object() || !segment.contains("id")) return std::nullopt;
    auto start = integer_ms(segment, "startMs");
    auto end = integer_ms(segment, "endMs");
    if (!start || !end || *start >= *end) return std::nullopt;
    return Json{{"id", segment["id"]}, {"startMs", *start}, {"endMs", *end}};
}

// Compares only the shared prefix of the two vectors; an empty or all-zero vector gives 0 instead
// of dividing by zero. e.g. [1,0] and [1,1] give 1/√2 ≈ 0.707.
double cosine_similarity(std::span<const double> left, std::span<const double> right) {
    std::size_t length = std::min(left.size(), right.size());
    double dot = 0, left_squares = 0, right_squares = 0;
    for (std::size_t i = 0; i < length; ++i) {
        dot += left[i] * right[i];
        left_squares += left[i] * left[i];
        right_squares += right[i] * right[i];
    }
    if (length == 0 || left_squares == 0 || right_squares == 0) return 0;
    return dot / (std::sqrt(left_squares) * std::sqrt(right_squares));
}

// Every object segment gets speaker 1 with the string "0" as its raw label; non-object entries
// stay untouched.
void assign_single_speaker(std::vector<Json>& segments) {
    for (Json& segment : segments)
        if (segment.is_object()) set_speaker(segment, 1, "0");
}

// A single online pass in segment order, so the same voices in another order can form different
// clusters.
SpeakerLabelling label_speakers(std::vector<Json>& segments, const SegmentEmbeddings& embeddings,
                                std::optional<std::uint64_t> expected_speakers) {
    std::vector<Cluster> clusters;
    std::unordered_map<std::string, std::size_t> assignment;
    std::size_t participants = 0;
    // Segments that are too short or have no embedding take the speaker of the last clustered
    // segment before them, or cluster 0 if none came yet.
    std::size_t current = 0;
    for (const Json& segment : segments) {
        const std::string* id = text_id(segment);
        if (id == nullptr) continue;
        std::int64_t start = integer_ms(segment, "startMs").value_or(0);
        std::int64_t end = integer_ms(segment, "endMs").value_or(0);
        // e.g. 1000 ms to 2400 ms is 1.4 s, below kMinClusterSeconds, so that segment only
        // inherits current.
        double seconds = (static_cast<double>(end) - static_cast<double>(start)) / 1000.0;
        auto embedding = embeddings.find(*id);
        if (embedding != embeddings.end() && seconds >= kMinClusterSeconds) {
            ++participants;
            const std::vector<double>& voice = embedding->second;
            std::optional<std::size_t> best;
            double best_similarity = std::numeric_limits<double>::lowest();
            for (std::size_t index = 0; index < clusters.size(); ++index) {
                double similarity = cosine_similarity(clusters[index].centroid, voice);
                if (similarity > best_similarity) {  // never true for NaN; the earlier cluster wins ties
                    best_similarity = similarity;
                    best = index;
                }
            }
            // With no clusters yet, best is unset and the voice opens the first cluster; otherwise
            // it needs a similarity of at least 0.35 to join.
            if (best && best_similarity >= kJoinSimilarity) {
                Cluster& cluster = clusters[*best];
                auto n = static_cast<double>(cluster.members);
                std::size_t length = std::min(cluster.centroid.size(), voice.size());
                for (std::size_t i = 0; i < length; ++i)
                    cluster.centroid[i] = (cluster.centroid[i] * n + voice[i]) / (n + 1.0);
                ++cluster.members;
                current = *best;
            } else {
                clusters.push_back({voice, 1});
                current = clusters.size() - 1;
            }
        }
        // A repeated id overwrites its earlier assignment, so every segment with that id later
        // gets the last one.
        assignment[*id] = current;
    }
    // The counts reported here are taken before the cap on expected speakers.
    SpeakerLabelling labelling{.speakers = clusters.size(), .participants = participants};
    // e.g. expected 2 with 3 clusters moves cluster index 2 to 0, while indices 0 and 1 keep
    // theirs; an expected count of 0 or none means no cap.
    if (expected_speakers && *expected_speakers > 0 && clusters.size() > *expected_speakers) {
        // Voices beyond the expected count go to the first speaker; the others keep their numbers.
        for (auto& [id, cluster] : assignment)
            if (cluster >= *expected_speakers) cluster = 0;
    }
    for (Json& segment : segments) {
        const std::string* id = text_id(segment);
        if (id == nullptr) continue;
        auto found = assignment.find(*id);
        std::size_t cluster = found == assignment.end() ? 0 : found->second;
        // Cluster index 1 gives "spk-2" and "发言人2", and the raw speaker is stored as the integer
        // 1.
        set_speaker(segment, cluster + 1, static_cast<std::uint64_t>(cluster));
    }
    return labelling;
}

// Errors come back only from the installation check; a missing model leaves the segments
// unchanged, and a failed embedding falls back to one speaker, so the transcript is always kept.
Result<void> diarize_segments(const SpeakerEmbedder* embedder, const std::string& audio_path,
                              std::vector<Json>& segments, std::optional<std::uint64_t> expected_speakers,
                              std::stop_token stop) {
    if (segments.empty()) return {};
    bool installed = embedder != nullptr && TRY(embedder->model_installed());
    if (!installed) {
        logging::warn("", "[stt] 缺少 3D-Speaker 声纹模型，跳过说话人分离");
        return {};
    }
    std::vector<Json> references;
    for (const Json& segment : segments)
        if (auto reference = timed_reference(segment)) references.push_back(std::move(*reference));
    // The stop token is handed on so a cancelled run can end the embedding; references may be
    // empty when no segment has valid times.
    auto embeddings = embedder->embed(audio_path, references, std::move(stop));
    if (!embeddings) {
        logging::warn("", "[stt] 说话人分离失败，保留转写结果并按单人输出：{}", embeddings.error());
        assign_single_speaker(segments);
        return {};
    }
    SpeakerLabelling labelling = label_speakers(segments, *embeddings, expected_speakers);
    logging::info("", "[stt] 说话人分离：{} 位，{} 段参与归属", labelling.speakers, labelling.participants);
    return {};
}

}  // namespace quarn::stt
