/*
 * Exercises the manifest's JSON forms. serialize_track_manifest gives indented text with keys in
 * declared order, and parse_track_manifest reads it back. write_track_manifest and
 * read_track_manifest go through a file, and track_manifest_to_json gives a generic value.
 * full_manifest builds one manifest touching the optional members, and round trips compare whole
 * manifests, so any lost field fails.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "audio/signal_test_support.h"
#include "audio/tracks.h"
#include "audio/wav_test_support.h"

namespace quarn::audio {
namespace {

// Keeps only the first seeded track (mic_raw) and sets a microphone but no system device. The
// device name gets a non-ASCII character, a tab and a control byte so escaping is exercised.
TrackManifest full_manifest() {
    TrackManifest manifest = seed_track_manifest(TrackLayout::EchoGate, "/data/sessions/s1", "2025-03-07T09:05:03.123Z");
    manifest.engine = "gate";
    manifest.tracks.resize(1);
    manifest.degraded_intervals_ms = {{100, 250}};
    manifest.devices = Devices{DeviceInfo{"{0.0.1}", "Micro «USB»\t\x01", true, false}, std::nullopt};
    add_gap(manifest, "mic_raw", 1000, 2000, "device_reconnect");
    return manifest;
}

// Members come out in declared order with a two-space indent. The tab and 0x01 are escaped while «
// and » stay as UTF-8, the missing system device is left out, and each degraded interval is
// written as a two-element array.
TEST(ManifestWriter, WritesTheFileFormInDeclaredOrder) {
    auto text = serialize_track_manifest(full_manifest());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, R"({
  "version": 1,
  "engine": "gate",
  "sampleRate": 48000,
  "tracks": [
    {
      "id": "mic_raw",
      "file": "mic_raw.wav",
      "role": "mic",
      "processed": false,
      "sampleRate": 48000,
      "channels": 1,
      "bitsPerSample": 16,
      "sampleFormat": "int"
    }
  ],
  "degradedIntervalsMs": [
    [
      100,
      250
    ]
  ],
  "sessionId": "s1",
  "createdAt": "2025-03-07T09:05:03.123Z",
  "devices": {
    "mic": {
      "endpointId": "{0.0.1}",
      "name": "Micro «USB»\t\u0001",
      "rawMode": true,
      "asRequested": false
    }
  },
  "gaps": [
    {
      "track": "mic_raw",
      "startMs": 1000,
      "endMs": 2000,
      "reason": "device_reconnect"
    }
  ]
})");
}

TEST(ManifestWriter, LeavesOutAbsentMembersAndEmptyGaps) {
    // The aggregate order is version, engine, sample rate, tracks, degraded intervals, session id,
    // created-at, devices and gaps; here both optional strings are absent.
    TrackManifest manifest{1, "none", 48000, {}, {}, std::nullopt, std::nullopt, Devices{}, {}};
    auto text = serialize_track_manifest(manifest);
    ASSERT_TRUE(text);
    // The absent session id and created-at and the empty gap list are left out. The empty tracks
    // and interval arrays stay, and a Devices with no entries is written as {}.
    EXPECT_EQ(*text, "{\n  \"version\": 1,\n  \"engine\": \"none\",\n  \"sampleRate\": 48000,\n  \"tracks\": [],\n"
                     "  \"degradedIntervalsMs\": [],\n  \"devices\": {}\n}");
    auto back = parse_track_manifest(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, manifest);

    // With devices reset the member is left out entirely, and reading it back gives no devices; a
    // missing gaps member reads as an empty list.
    manifest.devices.reset();
    back = parse_track_manifest(*serialize_track_manifest(manifest));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->devices);
    EXPECT_TRUE(back->gaps.empty());
}

TEST(ManifestWriter, WritesAtomicallyAndReadsBack) {
    signal_test::TempDir dir;
    fs::path path = dir.path() / "session" / "tracks.json";
    const TrackManifest manifest = full_manifest();
    // The session folder does not exist yet, so a successful write also shows that the parent
    // folder is created.
    ASSERT_TRUE(write_track_manifest(path, manifest));
    auto back = read_track_manifest(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, manifest);
    EXPECT_EQ(wav_test::read_bytes(path), *serialize_track_manifest(manifest));
    // Exactly one entry in the folder afterwards means no temporary file is left beside the
    // manifest.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

    wav_test::write_bytes(dir.path() / "file", "");
    // The parent here is a regular file, so the write fails and the error carries the operating
    // system's message and code.
    auto failed = write_track_manifest(dir.path() / "file" / "tracks.json", manifest);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Not a directory (os error 20)");
}

// Invalid UTF-8 in a device name does not fail the write: each of the two bad bytes comes back as
// U+FFFD.
TEST(ManifestWriter, TextThatIsNotUtf8IsWrittenLossilyInsteadOfLosingTheManifest) {
    signal_test::TempDir dir;
    TrackManifest manifest = full_manifest();
    manifest.devices->mic->name = "Mic \xFF\xFE";
    ASSERT_TRUE(write_track_manifest(dir.path() / "tracks.json", manifest));
    auto read = read_track_manifest(dir.path() / "tracks.json");
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->devices && read->devices->mic);
    EXPECT_EQ(read->devices->mic->name, "Mic \uFFFD\uFFFD");
}

// The generic value iterates its keys in sorted order, unlike the declared order of the text form.
// A default manifest has no gaps key at all.
TEST(ManifestWriter, GenericValueKeepsMembersWithSortedKeys) {
    nlohmann::json value = track_manifest_to_json(full_manifest());
    std::vector<std::string> keys;
    for (const auto& [key, member] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "degradedIntervalsMs", "devices", "engine", "gaps",
                                              "sampleRate", "sessionId", "tracks", "version"}));
    EXPECT_EQ(value["tracks"][0].dump(), R"({"bitsPerSample":16,"channels":1,"file":"mic_raw.wav","id":"mic_raw","processed":false,"role":"mic","sampleFormat":"int","sampleRate":48000})");
    EXPECT_EQ(value["gaps"][0].dump(), R"({"endMs":2000,"reason":"device_reconnect","startMs":1000,"track":"mic_raw"})");
    EXPECT_EQ(value["degradedIntervalsMs"].dump(), "[[100,250]]");
    EXPECT_FALSE(track_manifest_to_json(TrackManifest{}).contains("gaps"));
}

}  // namespace
}  // namespace quarn::audio
