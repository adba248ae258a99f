#pragma once
// The card's records as they travel to the front end (JSON objects with their keys in this order)
// and as they are read back from an argument or the record store.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "host/host.h"

namespace quarn::recording_card {

using OrderedJson = host::Json;

// A card seen by a scan.
struct DiscoveredDevice {
    std::string id;
    std::string name;
    std::optional<std::int16_t> rssi;
    std::string device_code;
    std::uint8_t protocol_version = 0;
    std::optional<std::string> sku;
    bool has_storage = false;
    bool has_meeting_recording = false;
};

// The connected card.
struct DeviceInfo {
    std::string id;
    std::string name;
    std::optional<std::string> mac;
    std::optional<std::uint8_t> protocol_version;
    std::optional<std::string> sku;
    std::optional<std::string> software_version;
    std::optional<std::string> hardware_version;
};

struct BatteryLevels {
    std::int64_t left = 0;
    std::int64_t right = 0;
    std::int64_t main = 0;
};

struct MemoryInfo {
    std::int64_t free_kb = 0;
    std::int64_t total_kb = 0;
};

struct RecordingStatus {
    std::string status;               // "idle", "recording", "paused"
    std::optional<std::string> mode;  // "meeting", "call", "media"
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::int64_t> file_sn;
    std::optional<std::string> file_name;
    std::optional<std::int64_t> sample_rate_hz;
    std::optional<std::int64_t> channels;
};

// One file on the card.
struct CardFileEntry {
    std::int64_t sn = 0;
    std::string name;
    std::int64_t size = 0;
    std::int64_t scene = 0;
    std::optional<double> start_timestamp;  // none, or not finite: null
    std::optional<double> end_timestamp;
    std::optional<std::string> crc;
    std::int64_t frame_bytes = 80;
};

// One file download.
struct TransferState {
    std::int64_t sn = 0;
    std::string name;
    std::int64_t received_bytes = 0;
    std::int64_t total_bytes = 0;
    bool auto_delete = false;
    bool finished = false;
    std::optional<std::string> error;
    std::optional<std::string> wav_path;
    std::optional<std::string> opus_path;
};

// The remembered card.
struct SavedDevice {
    std::string id;
    std::string name;
};

// The user's card settings. The manufacturer code itself lives in the credential store; here
// only whether one is stored.
struct CardSettings {
    bool manufacturer_code_set = false;
    bool live_feed = true;
    bool auto_reconnect = true;
};

OrderedJson to_json(const DiscoveredDevice& device);
OrderedJson to_json(const DeviceInfo& device);
OrderedJson to_json(const BatteryLevels& battery);
OrderedJson to_json(const MemoryInfo& memory);
OrderedJson to_json(const RecordingStatus& status);
OrderedJson to_json(const CardFileEntry& entry);
OrderedJson to_json(const TransferState& transfer);
OrderedJson to_json(const SavedDevice& device);
OrderedJson to_json(const std::vector<CardFileEntry>& files);

// The `device` argument of recording_card_connect: an object with the eight keys (rssi and sku may
// be null or absent; other keys are ignored) or an array of the eight values in order.
Result<void> decode(const json::Value& value, DiscoveredDevice& device);

}  // namespace quarn::recording_card
