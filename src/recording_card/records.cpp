/*
 * Converts the card's records to ordered JSON objects for the front end and reads a discovered
 * device back from a JSON argument. Each to_json builds one object field by field, so the key
 * order is the order of the assignments, and absent optionals are written as null rather than left
 * out. The vector overload converts each file entry in turn. decode hands the eight fields to the
 * generic struct decoder.
 */
#include "recording_card/records.h"

#include <cmath>

namespace quarn::recording_card {
namespace {

// Writes the contained value or JSON null, so every key is present in the output even when its
// value is missing.
template <typename T>
OrderedJson nullable(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Infinity and NaN have no JSON number form, so they become null just like a missing timestamp.
OrderedJson finite_or_null(const std::optional<double>& value) {
    return value && std::isfinite(*value) ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson to_json(const DiscoveredDevice& device) {
    OrderedJson json;
    json["id"] = device.id;
    json["name"] = device.name;
    json["rssi"] = nullable(device.rssi);
    json["deviceCode"] = device.device_code;
    json["protocolVersion"] = static_cast<unsigned>(device.protocol_version);
    json["sku"] = nullable(device.sku);
    json["hasStorage"] = device.has_storage;
    json["hasMeetingRecording"] = device.has_meeting_recording;
    return json;
}

OrderedJson to_json(const DeviceInfo& device) {
    OrderedJson json;
    json["id"] = device.id;
    json["name"] = device.name;
    json["mac"] = nullable(device.mac);
    // A missing protocol version becomes null; a known one is widened from its byte to unsigned,
    // like the scan record's field.
    json["protocolVersion"] = device.protocol_version ? OrderedJson(static_cast<unsigned>(*device.protocol_version))
                                                      : OrderedJson(nullptr);
    json["sku"] = nullable(device.sku);
    json["softwareVersion"] = nullable(device.software_version);
    json["hardwareVersion"] = nullable(device.hardware_version);
    return json;
}

OrderedJson to_json(const BatteryLevels& battery) {
    OrderedJson json;
    json["left"] = battery.left;
    json["right"] = battery.right;
    json["main"] = battery.main;
    return json;
}

OrderedJson to_json(const MemoryInfo& memory) {
    OrderedJson json;
    json["freeKb"] = memory.free_kb;
    json["totalKb"] = memory.total_kb;
    return json;
}

OrderedJson to_json(const RecordingStatus& status) {
    OrderedJson json;
    json["status"] = status.status;
    json["mode"] = nullable(status.mode);
    json["durationMs"] = nullable(status.duration_ms);
    json["fileSn"] = nullable(status.file_sn);
    json["fileName"] = nullable(status.file_name);
    json["sampleRateHz"] = nullable(status.sample_rate_hz);
    json["channels"] = nullable(status.channels);
    return json;
}

OrderedJson to_json(const CardFileEntry& entry) {
    OrderedJson json;
    json["sn"] = entry.sn;
    json["name"] = entry.name;
    json["size"] = entry.size;
    json["scene"] = entry.scene;
    // Timestamps use finite_or_null rather than nullable, so a NaN or infinite time also reaches
    // the front end as null.
    json["startTimestamp"] = finite_or_null(entry.start_timestamp);
    json["endTimestamp"] = finite_or_null(entry.end_timestamp);
    json["crc"] = nullable(entry.crc);
    json["frameBytes"] = entry.frame_bytes;
    return json;
}

OrderedJson to_json(const TransferState& transfer) {
    OrderedJson json;
    json["sn"] = transfer.sn;
    json["name"] = transfer.name;
    json["receivedBytes"] = transfer.received_bytes;
    json["totalBytes"] = transfer.total_bytes;
    json["autoDelete"] = transfer.auto_delete;
    json["finished"] = transfer.finished;
    json["error"] = nullable(transfer.error);
    json["wavPath"] = nullable(transfer.wav_path);
    json["opusPath"] = nullable(transfer.opus_path);
    return json;
}

OrderedJson to_json(const SavedDevice& device) {
    OrderedJson json;
    json["id"] = device.id;
    json["name"] = device.name;
    return json;
}

OrderedJson to_json(const std::vector<CardFileEntry>& files) {
    // Starts from an explicit empty array, so an empty file list still yields an array.
    OrderedJson list = OrderedJson::array();
    for (const auto& entry : files) list.push_back(to_json(entry));
    return list;
}

// rssi and sku are optional and the other six keys required; failures are reported under the name
// "DiscoveredDevice".
Result<void> decode(const json::Value& value, DiscoveredDevice& device) {
    return json::decode_struct(value, "DiscoveredDevice",
                               {json::required("id", device.id), json::required("name", device.name),
                                json::optional("rssi", device.rssi), json::required("deviceCode", device.device_code),
                                json::required("protocolVersion", device.protocol_version),
                                json::optional("sku", device.sku), json::required("hasStorage", device.has_storage),
                                json::required("hasMeetingRecording", device.has_meeting_recording)});
}

}  // namespace quarn::recording_card
