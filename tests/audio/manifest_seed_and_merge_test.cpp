/*
 * Checks the manifest helpers. add_gap and add_degraded_intervals append to a TrackManifest but
 * may only stretch its last record. seed_track_manifest builds the starting manifest for a layout
 * and takes the session id from the folder path. Each case builds a fresh manifest, so no state
 * carries between tests.
 */
#include <gtest/gtest.h>

#include "audio/tracks.h"

namespace quarn::audio {
namespace {

// add_gap returns a printable note for each non-empty gap. A gap on the same track that starts at
// or before the last record's end is merged into that record rather than added as a new one.
TEST(ManifestSeedAndMerge, GapsExtendOnlyTheLastRecord) {
    TrackManifest manifest;
    EXPECT_EQ(add_gap(manifest, "mic_raw", 1000, 2000, "device_reconnect"), "gap on mic_raw: 1000..2000ms (device_reconnect)");
    // 2000 meets the end of 1000..2000, so the record grows to 1000..2500 and keeps its first
    // reason. The returned note still names this gap and its own reason.
    EXPECT_EQ(add_gap(manifest, "mic_raw", 2000, 2500, "timestamp_error"), "gap on mic_raw: 2000..2500ms (timestamp_error)");
    EXPECT_EQ(manifest.gaps, (std::vector<GapRecord>{{"mic_raw", 1000, 2500, "device_reconnect"}}));
    add_gap(manifest, "mic_raw", 1200, 1300, "capture_gap");  // inside: nothing grows
    add_gap(manifest, "mic_raw", 2600, 2700, "capture_gap");
    add_gap(manifest, "mic_processed", 1500, 1600, "capture_gap");
    // The last record is now on mic_processed, so this mic_raw gap becomes a new record even
    // though it overlaps 1000..2500. Earlier records are never searched.
    add_gap(manifest, "mic_raw", 1900, 2100, "timestamp_error");
    EXPECT_EQ(manifest.gaps, (std::vector<GapRecord>{{"mic_raw", 1000, 2500, "device_reconnect"},
                                                      {"mic_raw", 2600, 2700, "capture_gap"},
                                                      {"mic_processed", 1500, 1600, "capture_gap"},
                                                      {"mic_raw", 1900, 2100, "timestamp_error"}}));
}

// A gap whose end is not after its start returns nullopt and leaves the list untouched, whether it
// is zero length or reversed.
TEST(ManifestSeedAndMerge, EmptyGapIsNeitherAddedNorReported) {
    TrackManifest manifest;
    EXPECT_EQ(add_gap(manifest, "mic_raw", 500, 500, "capture_gap"), std::nullopt);
    EXPECT_EQ(add_gap(manifest, "mic_raw", 600, 500, "capture_gap"), std::nullopt);
    EXPECT_TRUE(manifest.gaps.empty());
}

TEST(ManifestSeedAndMerge, DegradedIntervalsMergeIntoTheLast) {
    TrackManifest manifest;
    // Within one call, 100..200 and 150..300 overlap into 100..300. Then 300..350 touches that end
    // and stretches it to 350, and the empty 400..400 is dropped.
    add_degraded_intervals(manifest, std::vector<Interval>{{100, 200}, {150, 300}, {300, 350}, {400, 400}, {500, 600}});
    // Only the last interval is compared: one that starts before its end is absorbed into it.
    add_degraded_intervals(manifest, std::vector<Interval>{{550, 580}, {90, 95}, {700, 800}});
    EXPECT_EQ(manifest.degraded_intervals_ms, (std::vector<Interval>{{100, 350}, {500, 600}, {700, 800}}));
}

// Every layout seeds 16-bit integer tracks at version 1 and 48 kHz, with no devices, gaps or
// degraded intervals; only the engine and the track list differ.
TEST(ManifestSeedAndMerge, SeedsEachLayout) {
    struct Row {
        TrackLayout layout;
        std::string engine;
        std::vector<std::string> ids;
    };
    // EchoGate alone starts with engine "pending" and four tracks; the other layouts start with
    // "none" and one or two tracks.
    const std::vector<Row> rows = {
        {TrackLayout::EchoGate, "pending", {"mic_raw", "system_raw", "mic_processed", "system_processed"}},
        {TrackLayout::BothSources, "none", {"mic", "system_processed"}},
        {TrackLayout::MicOnly, "none", {"mic"}},
        {TrackLayout::SystemOnly, "none", {"system_processed"}},
    };
    for (const Row& row : rows) {
        TrackManifest manifest = seed_track_manifest(row.layout, "/data/live/2025-03-07_0905", "2025-03-07T09:05:03.123Z");
        EXPECT_EQ(manifest.engine, row.engine);
        std::vector<std::string> ids;
        for (const auto& track : manifest.tracks) {
            ids.push_back(track.id);
            EXPECT_EQ(track.bits_per_sample, 16);
            EXPECT_EQ(track.sample_format, "int");
        }
        EXPECT_EQ(ids, row.ids);
        EXPECT_EQ(manifest.version, 1u);
        EXPECT_EQ(manifest.sample_rate, 48000u);
        EXPECT_EQ(manifest.session_id, "2025-03-07_0905");
        EXPECT_EQ(manifest.created_at, "2025-03-07T09:05:03.123Z");
        EXPECT_EQ(manifest.devices, Devices{});
        EXPECT_TRUE(manifest.gaps.empty());
        EXPECT_TRUE(manifest.degraded_intervals_ms.empty());
    }
    auto gate = seed_track_manifest(TrackLayout::EchoGate, "/s", "t");
    // Beyond the ids, the gate tracks differ in rate, channels and file. system_raw keeps 48 kHz
    // stereo, while the two processed tracks are 16 kHz mono, and system_processed is written to
    // system.wav with processed set false.
    EXPECT_EQ(gate.tracks[1], (TrackEntry{"system_raw", "system_raw.wav", TrackRole::System, false, 48000, 2, 16, "int"}));
    EXPECT_EQ(gate.tracks[2], (TrackEntry{"mic_processed", "mic_processed.wav", TrackRole::Mic, true, 16000, 1, 16, "int"}));
    EXPECT_EQ(gate.tracks[3], (TrackEntry{"system_processed", "system.wav", TrackRole::System, false, 16000, 1, 16, "int"}));
}

// The session id is the last real component of the folder path. Trailing separators and "." are
// skipped, and a path with no name (root, empty or ending in "..") gives an empty id. Bytes that
// are not UTF-8 become U+FFFD, one for the lone bad byte and one for the cut-short sequence.
TEST(ManifestSeedAndMerge, SessionIdIsTheFolderName) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/data/live/abc", "abc"}, {"/data/live/abc/", "abc"}, {"/data/live/abc/.", "abc"}, {"rel", "rel"},
        {"/", ""},  {"", ""},  {"/data/..", ""},  {"/data/a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"/data/\xE2\x82", "\xEF\xBF\xBD"},
    };
    // The path is streamed after a failure so the message shows which row failed.
    for (const auto& [path, id] : rows)
        EXPECT_EQ(seed_track_manifest(TrackLayout::MicOnly, path, "t").session_id, id) << path;
}

}  // namespace
}  // namespace quarn::audio
