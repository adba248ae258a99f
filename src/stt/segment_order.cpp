// The order of transcript segments that engines, live sessions and stored records share.

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "stt/stt.h"

namespace quarn::stt {
namespace {

// A non-object, a missing startMs or a non-integer startMs counts as 0, so such segments sort
// before any positive start.
std::int64_t start_ms(const Json& segment) {
    if (!segment.is_object()) return 0;
    auto found = segment.find("startMs");
    return found == segment.end() ? 0 : json_int64(*found).value_or(0);
}

bool from_mic(const Json& segment) {
    if (!segment.is_object()) return false;
    auto found = segment.find("source");
    return found != segment.end() && found->is_string() && found->get_ref<const std::string&>() == "mic";
}

}  // namespace

// On equal starts, a mic segment comes before a non-mic one. Two mic segments, or two non-mic
// segments, compare equal, which keeps this a strict weak ordering.
bool compare_segments_by_start(const Json& left, const Json& right) {
    auto left_start = start_ms(left);
    auto right_start = start_ms(right);
    if (left_start != right_start) return left_start < right_start;
    return from_mic(left) && !from_mic(right);
}

void sort_segments_by_start(std::vector<Json>& segments) {
    // Being stable, the sort keeps the input order among segments that compare equal.
    std::stable_sort(segments.begin(), segments.end(), compare_segments_by_start);
}

}  // namespace quarn::stt
