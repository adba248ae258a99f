/*
 * Runs one long-lived loop per manager that clears card links whose session has ended and
 * announces each loss as a "connection" event. When the settings allow auto-reconnect and there is
 * a saved device and a manufacturer code, it scans for the saved card by name and builds a new
 * GATT link. The tick loop and the scan both wait on a Waker that the manager's stop token rings,
 * so a stop cuts the current wait short. Adapter and credential calls run through run_blocking,
 * and the guarded link is only read or replaced inside manager->locked.
 */
#include "recording_card/supervisor.h"

#include <chrono>

#include "logging/logging.h"
#include "recording_card/connection.h"
#include "recording_card/discovery.h"
#include "recording_card/waker.h"

namespace quarn::recording_card {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLog = "recording_card";
constexpr core::Duration kTick = 5s;
// With kSearchAttempts this allows up to 10 looks 600 ms apart, about 6 s of scanning per
// reconnection attempt.
constexpr core::Duration kSearchWait = 600ms;
constexpr int kSearchAttempts = 10;
// The reconnection builds its record before the fresh advertisement is read.
constexpr std::uint8_t kAssumedProtocolVersion = 24;

struct Target {
    SavedDevice device;
    CardSettings settings;
};

// One look at the adapter's peripherals: the first whose advertised name is the saved one and
// that advertises manufacturer data.
std::shared_ptr<platform::BlePeripheral> find_by_name(platform::BleAdapter& adapter, const std::string& name) {
    auto peripherals = adapter.peripherals();
    if (!peripherals) return nullptr;
    for (const auto& peripheral : *peripherals) {
        auto properties = peripheral->properties();
        if (!properties || !*properties) continue;
        if ((*properties)->local_name == name && !(*properties)->manufacturer_data.empty()) return peripheral;
    }
    return nullptr;
}

}  // namespace

void spawn_connection_supervisor(const host::AppHandle& app) {
    auto manager = app.state<RecordingCardManager>();
    // Without a RecordingCardManager in the app state, no supervisor is spawned.
    if (!manager) return;
    // track_task's result becomes the unnamed `running` parameter and is held in the coroutine
    // frame until the loop returns.
    core::spawn_task(app.runtime(), connection_supervisor(app, manager, manager->track_task()));
}

core::Task<void> connection_supervisor(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager,
                                       std::shared_ptr<void> /*running*/) {
    Waker waker(co_await boost::asio::this_coro::executor);
    // A stop ends the current 5 s wait at once; the check after the wait then returns.
    std::stop_callback on_stop(manager->stop_token(), [&waker] { waker.ring(); });
    for (;;) {
        co_await waker.wait_for(kTick);
        if (manager->stop_token().stop_requested()) co_return;
        co_await ensure_settings_loaded(app, manager);
        std::optional<CardLink> ended;
        auto target = manager->locked([&](RecordingCardManager::Guarded& guarded) -> std::optional<Target> {
            // The dead link is moved out under the lock and only destroyed at ended.reset(), after
            // locked has returned, so its teardown does not run while the manager is locked.
            if (guarded.link && !guarded.link->alive()) {
                ended = std::exchange(guarded.link, std::nullopt);
                OrderedJson event;
                event["type"] = "connection";
                event["connected"] = false;
                event["reason"] = "device disconnected";
                emit_card_event(app, event);
            }
            // A live link, auto-reconnect turned off, no manufacturer code set or no saved device
            // each skip this tick.
            if (guarded.link || !guarded.settings.auto_reconnect || !guarded.settings.manufacturer_code_set ||
                !guarded.saved_device)
                return std::nullopt;
            return Target{*guarded.saved_device, guarded.settings};
        });
        ended.reset();
        if (!target) continue;
        auto read_code = [manager] { return manufacturer_code(*manager); };
        auto code = co_await core::run_blocking(app.runtime(), std::move(read_code));
        // A failed or empty code read skips the tick; the next tick tries again.
        if (!code || code->empty()) continue;
        // Unlike the first build of this loop, a successful reconnection does not end it: the
        // card may go again, and the next loss is cleared and reconnected the same way.
        if (auto reconnected = co_await reconnect_saved_device(app, manager, target->device, std::move(*code));
            !reconnected)
            logging::debug(kLog, "The saved recording card was not reconnected: {}", reconnected.error());
    }
}

core::Task<Result<void>> reconnect_saved_device(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager,
                                                SavedDevice saved, std::string manufacturer_code) {
    auto adapter = co_await acquire_adapter(app, manager);
    if (!adapter) co_return fail(adapter.error());
    auto start = [adapter = *adapter] { return adapter->start_scan({}); };
    if (auto started = co_await core::run_blocking(app.runtime(), std::move(start)); !started)
        co_return fail("scan failed: " + started.error());
    Waker waker(co_await boost::asio::this_coro::executor);
    std::stop_callback on_stop(manager->stop_token(), [&waker] { waker.ring(); });
    std::shared_ptr<platform::BlePeripheral> found;
    // The search ends at the first match, on stop, or after 10 looks.
    for (int attempt = 0; attempt < kSearchAttempts && !found; ++attempt) {
        co_await waker.wait_for(kSearchWait);
        if (manager->stop_token().stop_requested()) break;
        auto look = [adapter = *adapter, name = saved.name] {
            return std::optional(find_by_name(*adapter, name));
        };
        // The lambda wraps find_by_name's pointer in an optional, and the outer dereference
        // unwraps it back to the peripheral or nullptr.
        found = *co_await core::run_blocking(app.runtime(), std::move(look));
    }
    auto stop = [adapter = *adapter] { return adapter->stop_scan(); };
    (void)co_await core::run_blocking(app.runtime(), std::move(stop));
    if (!found) co_return fail("device not in range");
    // The record uses the found peripheral's id and the saved name, with an assumed protocol
    // version, because the fresh advertisement has not been read yet.
    DiscoveredDevice device{found->id(), saved.name, std::nullopt, "", kAssumedProtocolVersion, std::nullopt, true, true};
    auto link = co_await setup_gatt(app, manager, found, std::move(device), std::move(manufacturer_code));
    if (!link) co_return fail(link.error());
    std::optional<CardLink> replaced;
    // The new link takes the slot. Any link already there is moved out and destroyed at
    // replaced.reset(), outside the lock.
    manager->locked([&](RecordingCardManager::Guarded& guarded) { replaced = std::exchange(guarded.link, std::move(*link)); });
    replaced.reset();
    co_return Result<void>{};
}

}  // namespace quarn::recording_card
