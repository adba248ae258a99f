#pragma once
// Connecting to a card the scan found: the GATT link (the card's service, its write and notify
// characteristics, notifications), the session task and the saved device; and disconnecting.
// Connect, service discovery and subscribe are each bounded, so a card that never answers ends
// in an error instead of a command that waits for ever.

#include <memory>
#include <string>

#include "core/async.h"
#include "recording_card/manager.h"

namespace quarn::recording_card {

inline constexpr const char* kServiceUuid = "06068d0c-6b97-11ef-b864-0240ac120002";
inline constexpr const char* kWriteCharacteristicUuid = "06068d1c-6b97-11ef-b864-0241ac120002";
inline constexpr const char* kNotifyCharacteristicUuid = "06068d2c-6b97-11ef-b864-0242ac120002";

// recording_card_connect: answers the state snapshot.
core::Task<Result<OrderedJson>> connect_card(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager,
                                             DiscoveredDevice device);
// recording_card_disconnect: drops the link, also when none is held.
void disconnect_card(const host::AppHandle& app, RecordingCardManager& manager);

// Prepares the link and starts the session; used by connecting and by the automatic reconnection.
core::Task<Result<CardLink>> setup_gatt(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager,
                                        std::shared_ptr<platform::BlePeripheral> peripheral, DiscoveredDevice device,
                                        std::string manufacturer_code);

}  // namespace quarn::recording_card
