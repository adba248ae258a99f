/*
 * Finds cards over BLE. acquire_adapter picks the adapter and holds it. scan_start clears the
 * previous results, starts the adapter's scan and spawns the poller; scan_stop clears the scanning
 * flag and stops the scan. The poller wakes every 500 ms, or at once when the manager stops, and
 * reads every peripheral the adapter knows on the blocking pool. Those whose advertisement parses
 * are merged into the manager's discovered map, order list and address map. The guarded scanning
 * flag is the shared switch: the poller ends at the first wake-up that finds it cleared.
 */
#include "recording_card/discovery.h"

#include <chrono>
#include <stop_token>
#include <utility>
#include <vector>

#include "recording_card/protocol.h"
#include "recording_card/waker.h"

namespace quarn::recording_card {
namespace {

using namespace std::chrono_literals;
using platform::BleAddress;

constexpr core::Duration kPollInterval = 500ms;

// A card found in one pass, paired with the address connect_card later looks up.
struct Seen {
    DiscoveredDevice device;
    BleAddress address;
};

// One pass's calls to the central, on the blocking pool: the peripherals and their properties.
std::vector<Seen> look_around(platform::BleAdapter& adapter) {
    std::vector<Seen> seen;
    auto peripherals = adapter.peripherals();
    // A failing peripherals() call makes an empty pass, not an error; the next poll tries again.
    if (!peripherals) return seen;
    for (const auto& peripheral : *peripherals) {
        auto properties = peripheral->properties();
        // Peripherals without properties, or whose advertisement does not parse, are skipped.
        if (!properties || !*properties) continue;
        if (auto device = discovered_from_properties(peripheral->id(), **properties))
            seen.push_back({std::move(*device), peripheral->address()});
    }
    return seen;
}

void emit_scan_state(const host::AppHandle& app, bool scanning) {
    OrderedJson event;
    event["type"] = "scan-state";
    event["scanning"] = scanning;
    emit_card_event(app, event);
}

core::Task<void> poll_scan_results(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager,
                                   std::shared_ptr<void> /*running*/) {
    Waker waker(co_await boost::asio::this_coro::executor);
    // Stopping rings the waker, so the poller does not sleep out the interval. The callback
    // borrows waker, which is declared first and so outlives it.
    std::stop_callback on_stop(manager->stop_token(), [&waker] { waker.ring(); });
    for (;;) {
        co_await waker.wait_for(kPollInterval);
        if (manager->stop_token().stop_requested()) co_return;
        // Both values are read under the lock and used outside it.
        auto [scanning, adapter] = manager->locked([](RecordingCardManager::Guarded& guarded) {
            return std::pair{guarded.scanning, guarded.adapter};
        });
        if (!scanning) co_return;
        // No adapter yet: keep polling without a pass.
        if (!adapter) continue;
        auto pass = [adapter] { return look_around(*adapter); };
        std::vector<Seen> seen = co_await core::run_blocking(app.runtime(), std::move(pass));
        // The events go out under the lock, so they come in the order the cards entered the list.
        manager->locked([&](RecordingCardManager::Guarded& guarded) {
            for (auto& [device, address] : seen) {
                // fresh decides both whether the id joins discovered_order and whether a scan
                // event is sent. A card already known only has its record and address refreshed,
                // such as a new rssi, without an event.
                const bool fresh = !guarded.discovered.contains(device.id);
                if (fresh) guarded.discovered_order.push_back(device.id);
                guarded.addresses[device.id] = address;
                guarded.discovered[device.id] = device;
                if (!fresh) continue;
                OrderedJson event;
                event["type"] = "scan";
                event["device"] = to_json(device);
                emit_card_event(app, event);
            }
        });
    }
}

}  // namespace

core::Task<Result<std::shared_ptr<platform::BleAdapter>>> acquire_adapter(host::AppHandle app,
                                                                          std::shared_ptr<RecordingCardManager> manager) {
    // A held adapter is returned without asking the central; otherwise the first listed adapter is
    // stored and any recorded bluetooth_error is cleared.
    if (auto held = manager->locked([](RecordingCardManager::Guarded& guarded) { return guarded.adapter; }))
        co_return held;
    auto list = [manager] { return manager->central().adapters(); };
    auto adapters = co_await core::run_blocking(app.runtime(), std::move(list));
    if (!adapters) co_return fail("没有可用蓝牙适配器 / no bluetooth adapters: " + adapters.error());
    // A failing query and an empty adapter list give different errors.
    if (adapters->empty()) co_return fail("没有可用的蓝牙适配器 / No Bluetooth adapter available");
    std::shared_ptr<platform::BleAdapter> adapter = adapters->front();
    manager->locked([&](RecordingCardManager::Guarded& guarded) {
        guarded.adapter = adapter;
        guarded.bluetooth_error.reset();
    });
    co_return adapter;
}

core::Task<Result<void>> scan_start(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager) {
    co_await ensure_settings_loaded(app, manager);
    auto adapter = co_await acquire_adapter(app, manager);
    if (!adapter) co_return fail(adapter.error());
    // A scan already running makes this call succeed without restarting it; only a fresh start
    // clears the previous results and addresses.
    const bool started_now = manager->locked([](RecordingCardManager::Guarded& guarded) {
        if (guarded.scanning) return false;
        guarded.scanning = true;
        guarded.discovered.clear();
        guarded.discovered_order.clear();
        guarded.addresses.clear();
        return true;
    });
    if (!started_now) co_return Result<void>{};
    auto start = [adapter = *adapter] { return adapter->start_scan({}); };
    auto started = co_await core::run_blocking(app.runtime(), std::move(start));
    if (!started) {
        // When the adapter refuses, the flag is reset so a later scan_start can try again; the
        // cleared results stay cleared.
        manager->locked([](RecordingCardManager::Guarded& guarded) { guarded.scanning = false; });
        co_return fail("scan failed: " + started.error());
    }
    core::spawn_task(app.runtime(), poll_scan_results(app, manager, manager->track_task()));
    emit_scan_state(app, true);
    co_return Result<void>{};
}

core::Task<void> scan_stop(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager) {
    // Clearing the flag under the lock is what ends the poller, at its next wake-up up to 500 ms
    // later.
    auto adapter = manager->locked([](RecordingCardManager::Guarded& guarded) {
        guarded.scanning = false;
        return guarded.adapter;
    });
    if (adapter) {
        auto stop = [adapter] { return adapter->stop_scan(); };
        (void)co_await core::run_blocking(app.runtime(), std::move(stop));
    }
    emit_scan_state(app, false);
}

std::optional<DiscoveredDevice> discovered_from_properties(const std::string& id,
                                                           const platform::BlePeripheralProperties& properties) {
    if (properties.manufacturer_data.empty()) return std::nullopt;
    auto advertisement = protocol::parse_advertisement(properties.manufacturer_data.front().data);
    if (!advertisement) return std::nullopt;
    DiscoveredDevice device;
    device.id = id;
    // The name falls back to the advertised device code when the peripheral has no local name; the
    // two capability booleans are bits of the advertisement flags.
    device.name = properties.local_name.value_or(advertisement->device_code);
    device.rssi = properties.rssi;
    device.device_code = advertisement->device_code;
    device.protocol_version = advertisement->protocol_version;
    device.sku = advertisement->sku;
    device.has_storage = (advertisement->flags & protocol::kHasStorageFlag) != 0;
    device.has_meeting_recording = (advertisement->flags & protocol::kHasMeetingRecordingFlag) != 0;
    return device;
}

}  // namespace quarn::recording_card
