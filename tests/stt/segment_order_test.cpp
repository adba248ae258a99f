// Segment order: startMs as a signed 64-bit integer, "mic" first on equal starts, stable otherwise.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stt/stt.h"

namespace quarn::stt {
namespace {

using nlohmann::json;

// Collects the ids in their current order; every segment in these tests has a string id.
std::vector<std::string> ids(const std::vector<json>& segments) {
    std::vector<std::string> out;
    for (const json& segment : segments) out.push_back(segment["id"]);
    return out;
}

// Values that are not signed 64-bit integers count as 0: that covers 10.5, the unsigned maximum
// and "700". Within the start-0 group, the mic segments mic-0 and fraction come first in stored
// order, followed by system-0, none-0, huge and text. At 500, only the exact "mic" goes first, so
// "MIC" keeps its stored place.
TEST(SegmentOrder, StartThenMicFirstThenStoredOrder) {
    std::vector<json> segments = {
        {{"id", "system-0"}, {"startMs", 0}, {"source", "system"}},
        {{"id", "mic-500"}, {"startMs", 500}, {"source", "mic"}},
        {{"id", "mic-0"}, {"startMs", 0}, {"source", "mic"}},
        {{"id", "none-0"}, {"startMs", 0}},
        {{"id", "negative"}, {"startMs", -20}},
        {{"id", "fraction"}, {"startMs", 10.5}, {"source", "mic"}},
        {{"id", "huge"}, {"startMs", 18446744073709551615ull}},
        {{"id", "text"}, {"startMs", "700"}},
        {{"id", "system-500"}, {"startMs", 500}, {"source", "system"}},
        {{"id", "MIC-500"}, {"startMs", 500}, {"source", "MIC"}},
    };
    sort_segments_by_start(segments);
    EXPECT_EQ(ids(segments), (std::vector<std::string>{"negative", "mic-0", "fraction", "system-0", "none-0", "huge",
                                                       "text", "mic-500", "system-500", "MIC-500"}));
}

// The string counts as start 0, so it sorts before start 1. null compared with {} is false,
// because both count as start 0 and neither is mic.
TEST(SegmentOrder, ValuesThatAreNotObjectsCountAsStartZero) {
    std::vector<json> segments = {{{"id", "late"}, {"startMs", 1}}, json("odd")};
    sort_segments_by_start(segments);
    EXPECT_EQ(segments[0], "odd");
    EXPECT_FALSE(compare_segments_by_start(json(nullptr), json::object()));
}

}  // namespace
}  // namespace quarn::stt
