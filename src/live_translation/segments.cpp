// Live segments: their written forms, the merge of provider results, echo marking of microphone
// segments, the orderings and segments.json.

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/random.h"
#include "core/text.h"
#include "live_translation/live_translation.h"
#include "logging/logging.h"
#include "store/store.h"

namespace quarn::live_translation {
namespace {

constexpr std::string_view kLog = "live_translation";
// A final recognised result this close after a finished one still revises it.
constexpr std::uint64_t kRevisionSlackMs = 100;
// A microphone segment is compared only with system segments that start between 5 s before and 15
// s after its own start.
constexpr std::uint64_t kEchoLookBackMs = 5'000;
constexpr std::uint64_t kEchoLookAheadMs = 15'000;
// This is the share of the smaller token set that must also appear in the other set for a
// microphone segment to count as an echo.
constexpr float kEchoOverlap = 0.6f;
// A microphone segment with fewer than three tokens is never marked. The count is taken before
// duplicate tokens are removed.
constexpr std::size_t kEchoMinTokens = 3;

// Clamps at the maximum instead of wrapping. For example, max - 10 plus 100 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

template <typename T>
OrderedJson optional_json(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// ---- echo marking ----

bool is_cjk_like(char32_t c) {
    // Covers Hangul syllables (U+AC00 to U+D7AF), Hiragana and Katakana (U+3040 to U+30FF), and
    // CJK Extension A through the unified ideographs (U+3400 to U+9FFF).
    return (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF);
}

bool is_alphanumeric(UChar32 c) {
    // A character counts if it is alphabetic or is a decimal digit, letter number or other number.
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto kind = u_charType(c);
    return kind == U_DECIMAL_DIGIT_NUMBER || kind == U_LETTER_NUMBER || kind == U_OTHER_NUMBER;
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

struct EchoCandidate {
    const LiveSegment* segment;
    std::set<std::string> tokens;
};

// Divides the shared count by the size of the smaller set. For example, 3 shared tokens with sets
// of 4 and 10 give 0.75. Callers keep both sets non-empty, so the divisor is never zero.
float overlap(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::size_t shared = 0;
    for (const auto& token : a) shared += b.contains(token) ? 1 : 0;
    return static_cast<float>(shared) / static_cast<float>(std::min(a.size(), b.size()));
}

// Without a channel per side, the microphone also hears the speakers: a microphone segment that
// repeats a system segment nearby in time names it in echoOf.
void mark_echoes(std::vector<LiveSegment>& segments) {
    // Earlier marks are cleared first, so a rerun reflects the current texts, and a segment that
    // no longer matches loses its mark.
    for (auto& segment : segments)
        if (segment.source == AudioSource::mic) segment.echo_of.reset();
    std::vector<EchoCandidate> candidates;
    // Only final, non-blank system segments become candidates. Their pointers stay valid because
    // the vector is not resized while this function runs.
    for (const auto& segment : segments) {
        if (segment.source != AudioSource::system || !segment.recognized_final || core::is_blank_text(segment.recognized_text))
            continue;
        auto tokens = echo_tokens(segment.recognized_text);
        candidates.push_back({&segment, std::set<std::string>(tokens.begin(), tokens.end())});
    }
    for (auto& segment : segments) {
        if (segment.source != AudioSource::mic || !segment.recognized_final) continue;
        auto tokens = echo_tokens(segment.recognized_text);
        if (tokens.size() < kEchoMinTokens) continue;
        const std::set<std::string> own(tokens.begin(), tokens.end());
        // The window is clamped at zero. For example, a start of 3000 gives the range 0 to 18000.
        const std::uint64_t from = segment.start_ms > kEchoLookBackMs ? segment.start_ms - kEchoLookBackMs : 0;
        const std::uint64_t to = saturating_add(segment.start_ms, kEchoLookAheadMs);
        for (const auto& candidate : candidates) {
            const std::uint64_t start = candidate.segment->start_ms;
            if (start < from || start > to || candidate.tokens.empty()) continue;
            // The first candidate in list order that reaches the threshold wins, and later
            // candidates are not checked.
            if (overlap(own, candidate.tokens) >= kEchoOverlap) {
                segment.echo_of = candidate.segment->id;
                break;
            }
        }
    }
}

// ---- merging ----

std::string new_segment_id(std::string_view session_id, const ProviderResult& result) {
    // The UUID at the end keeps ids unique even when the session, epoch, source and stream repeat.
    return fmt::format("{}:{}:{}:{}:{}", session_id, result.epoch, source_label(result.source),
                       result.provider_stream_id.value_or("unknown"), core::new_uuid_v4());
}

// The open segment a result continues, searched from the newest: the same source and stream
// (both without a stream id counts as the same), else any open one of the source.
struct Target {
    std::optional<std::size_t> index;
    bool exact = false;
};

Target find_target(const std::vector<LiveSegment>& segments, const ProviderResult& result) {
    Target fallback;
    // Walks from the newest segment backwards and skips final segments and other sources.
    for (std::size_t i = segments.size(); i-- > 0;) {
        const LiveSegment& segment = segments[i];
        if (segment.is_final || segment.source != result.source) continue;
        // Equality of the optionals is also true when both are empty.
        if (segment.provider_stream_id == result.provider_stream_id) return {i, true};
        // Records the newest open segment of the same source in case no exact match exists.
        if (!fallback.index) fallback.index = i;
    }
    return fallback;
}

// Only a recognised result that arrives after the target's recognition is final can start a
// segment. A translation never does. For example, with end_ms 5000, a start of 5080 revises the
// segment and a start of 5150 opens a new one.
bool opens_new_segment(const LiveSegment& target, bool exact, const ProviderResult& result) {
    if (!result.recognized || !target.recognized_final) return false;
    if (!exact) return true;
    const std::uint64_t limit = saturating_add(target.end_ms.value_or(target.start_ms), kRevisionSlackMs);
    return result.start_ms > limit;
}

void merge(LiveSegment& target, const ProviderResult& result) {
    target.start_ms = std::min(target.start_ms, result.start_ms);
    if (result.end_ms) target.end_ms = result.end_ms;
    // The stream and task ids are overwritten every time, even with empty values.
    target.provider_stream_id = result.provider_stream_id;
    target.task_id = result.task_id;
    if (result.speaker) target.speaker = result.speaker;
    if (result.recognized) {
        // A final result always replaces the text. A partial result does so only until a final one
        // has arrived, so a late partial cannot undo a final text.
        if (result.final) {
            target.recognized_text = result.text;
            target.recognized_final = true;
        } else if (!target.recognized_final) {
            target.recognized_text = result.text;
        }
    } else {
        if (result.final) {
            target.translated_text = result.text;
            target.translated_final = true;
        } else if (!target.translated_final) {
            target.translated_text = result.text;
        }
    }
    // A segment becomes final only when both texts are final. From then on find_target skips it.
    target.is_final = target.recognized_final && target.translated_final;
}

}  // namespace

// ---- written forms ----

OrderedJson segment_record(const LiveSegment& segment) {
    // Keys keep this order in the output. recognizedFinal and translatedFinal are not written, and
    // decode treats them as optional.
    return OrderedJson{{"id", segment.id},
                       {"sessionId", segment.session_id},
                       {"epoch", segment.epoch},
                       {"source", source_name(segment.source)},
                       {"recognizedText", segment.recognized_text},
                       {"translatedText", segment.translated_text},
                       {"startMs", segment.start_ms},
                       {"endMs", optional_json(segment.end_ms)},
                       {"isFinal", segment.is_final},
                       {"providerStreamId", optional_json(segment.provider_stream_id)},
                       {"taskId", optional_json(segment.task_id)},
                       {"echoOf", optional_json(segment.echo_of)},
                       {"speaker", optional_json(segment.speaker)}};
}

ValueJson segment_value(const LiveSegment& segment) { return ValueJson(segment_record(segment)); }

Result<void> decode(const json::Value& value, LiveSegment& segment) {
    return json::decode_struct(value, "LiveSegment",
                               {json::required("id", segment.id), json::required("sessionId", segment.session_id),
                                json::required("epoch", segment.epoch), json::required("source", segment.source),
                                json::required("recognizedText", segment.recognized_text),
                                json::required("translatedText", segment.translated_text),
                                json::required("startMs", segment.start_ms), json::optional("endMs", segment.end_ms),
                                json::required("isFinal", segment.is_final),
                                json::optional("providerStreamId", segment.provider_stream_id),
                                json::optional("taskId", segment.task_id), json::optional("echoOf", segment.echo_of),
                                json::optional("speaker", segment.speaker),
                                json::optional("recognizedFinal", segment.recognized_final),
                                json::optional("translatedFinal", segment.translated_final)});
}

Result<std::vector<LiveSegment>> parse_segments_file(std::string_view text) {
    return json::decode_text<std::vector<LiveSegment>>(text);
}

std::string segments_file_text(const std::vector<LiveSegment>& segments) {
    OrderedJson list = OrderedJson::array();
    for (const auto& segment : segments) list.push_back(segment_record(segment));
    // Indents by two spaces. Invalid UTF-8 is replaced with the replacement character instead of
    // throwing.
    return list.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// ---- orderings ----

void sort_live_segments(std::vector<LiveSegment>& segments) {
    // Orders by start time, then by the order of the source enum. The stable sort keeps the
    // existing order for ties.
    std::ranges::stable_sort(segments, [](const LiveSegment& a, const LiveSegment& b) {
        if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
        return a.source < b.source;
    });
}

void sort_recovery_entries(std::vector<RecoverableSession>& entries) {
    // Time stamps of one fixed form order chronologically as bytes.
    std::ranges::stable_sort(entries, [](const RecoverableSession& a, const RecoverableSession& b) {
        // The comparison is descending, so the newest session comes first.
        return a.started_at > b.started_at;
    });
}

// ---- echo tokens ----

std::vector<std::string> echo_tokens(std::string_view text) {
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // Character by character, so that no letter's lower case depends on its neighbours.
    std::vector<icu::UnicodeString> kept;
    bool cjk = false;
    for (std::int32_t at = 0; at < unicode.length();) {
        const UChar32 c = unicode.char32At(at);
        at += U16_LENGTH(c);
        icu::UnicodeString lower(c);
        // The root locale gives lower-casing rules that do not depend on a language.
        lower.toLower(icu::Locale::getRoot());
        for (std::int32_t i = 0; i < lower.length();) {
            const UChar32 l = lower.char32At(i);
            i += U16_LENGTH(l);
            if (!is_alphanumeric(l)) continue;
            kept.emplace_back(l);
            cjk = cjk || is_cjk_like(static_cast<char32_t>(l));
        }
    }
    std::vector<std::string> tokens;
    // If any kept character is CJK-like, the tokens are overlapping pairs of adjacent kept
    // characters across the whole text. For example, あいう gives あい and いう.
    if (cjk) {
        for (std::size_t i = 0; i + 1 < kept.size(); ++i) tokens.push_back(to_utf8(kept[i]) + to_utf8(kept[i + 1]));
        return tokens;
    }
    // Otherwise the text is lower-cased as a whole and split at each run of non-alphanumeric
    // characters.
    icu::UnicodeString lower(unicode);
    lower.toLower(icu::Locale::getRoot());
    icu::UnicodeString piece;
    auto flush = [&] {
        std::string word = to_utf8(piece);
        // The length is counted in UTF-8 bytes. A one-letter ASCII word such as "a" is dropped,
        // but a single é (two bytes) is kept.
        if (word.size() > 1) tokens.push_back(std::move(word));
        piece.remove();
    };
    for (std::int32_t at = 0; at < lower.length();) {
        const UChar32 c = lower.char32At(at);
        at += U16_LENGTH(c);
        if (is_alphanumeric(c)) {
            piece.append(c);
        } else {
            flush();
        }
    }
    flush();
    return tokens;
}

// ---- the session's list ----

SegmentUpdate LiveSession::apply_provider_result(const ProviderResult& result) {
    // Any non-blank recognised text counts as voice activity, including partial results.
    if (result.recognized && !core::is_blank_text(result.text)) refresh_last_voice();
    std::lock_guard lock(m_segments_lock);
    Target target = find_target(m_segments, result);
    // A new segment is created when no open segment of the source exists or when the result starts
    // a new utterance.
    if (!target.index || opens_new_segment(m_segments[*target.index], target.exact, result)) {
        LiveSegment created;
        created.id = new_segment_id(m_start.session_id, result);
        created.session_id = m_start.session_id;
        created.epoch = result.epoch;
        created.source = result.source;
        created.start_ms = result.start_ms;
        created.end_ms = result.end_ms;
        created.speaker = result.speaker;
        m_segments.push_back(std::move(created));
        target.index = m_segments.size() - 1;
    }
    LiveSegment& segment = m_segments[*target.index];
    merge(segment, result);
    // A partial result returns only a copy of its own segment. Echo marking, sorting and the file
    // write wait for a final result.
    if (!result.final) return {SegmentUpdate::Kind::single, {segment}};

    // Echo marking runs before the sort, over the whole list.
    if (!m_start.dual_channel) mark_echoes(m_segments);
    // Sorting can move segments, so the reference held in `segment` must not be used after this
    // line.
    sort_live_segments(m_segments);
    // The whole list is rewritten on each final result. A write failure is only logged, and the
    // update is still returned.
    if (auto written = local_store::write_atomic(m_start.folder / "segments.json", segments_file_text(m_segments)); !written)
        logging::warn(kLog, "Failed to persist recovery segments: {}", written.error());
    return {SegmentUpdate::Kind::all, m_segments};
}

std::vector<LiveSegment> LiveSession::segments() const {
    std::lock_guard lock(m_segments_lock);
    return m_segments;
}

void LiveSession::replace_segments(std::vector<LiveSegment> segments) {
    std::lock_guard lock(m_segments_lock);
    m_segments = std::move(segments);
}

}  // namespace quarn::live_translation
