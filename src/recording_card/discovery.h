#pragma once
// Finding cards: the adapter every card operation uses, scan start and stop, and the poller that
// every 500 ms, while a scan is marked running, turns the peripherals the central knows into
// DiscoveredDevice records and announces each new one.

#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "recording_card/manager.h"

namespace quarn::recording_card {

// The held adapter, or the central's first (held from then on for the life of the process).
core::Task<Result<std::shared_ptr<platform::BleAdapter>>> acquire_adapter(host::AppHandle app,
                                                                          std::shared_ptr<RecordingCardManager> manager);

core::Task<Result<void>> scan_start(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager);
core::Task<void> scan_stop(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager);

// The card a peripheral's properties describe: its first manufacturer-data entry must read as the
// card's advertisement.
std::optional<DiscoveredDevice> discovered_from_properties(const std::string& id,
                                                           const platform::BlePeripheralProperties& properties);

}  // namespace quarn::recording_card
