/*
 * Connects to a card the scan has listed and gives the manager a live link to it. connect_card
 * checks under the manager lock that no live link is held and that the scan recorded the device's
 * address. It then looks up the peripheral and reads the manufacturer code on the blocking pool,
 * and calls setup_gatt. setup_gatt runs prepare (connect, discovery, characteristic lookup,
 * subscribe) and then spawns the session task. A replaced link, like the one disconnect_card takes
 * out, is destroyed only after the lock is released, and events tell the app about each change.
 */
#include "recording_card/connection.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "recording_card/discovery.h"
#include "recording_card/protocol.h"
#include "recording_card/session.h"

namespace quarn::recording_card {
namespace {

using namespace std::chrono_literals;
using platform::GattCharacteristic;

// A card in range connects, resolves its services and takes the subscription within a few
// seconds; these bound a card that stopped answering.
constexpr core::Duration kConnectLimit = 20s;
constexpr core::Duration kDiscoveryLimit = 15s;
constexpr core::Duration kSubscribeLimit = 10s;

constexpr const char* kNoService = "设备缺少录音卡主服务 / device missing recording card primary service";

// What prepare hands back: the characteristic that commands are written to, and the card's
// advertisement when one of the peripheral's manufacturer-data entries parses as one; otherwise
// setup_gatt falls back to the scan's values.
struct Prepared {
    GattCharacteristic write;
    std::optional<protocol::Advertisement> advertisement;
};

// Compares character by character, ignoring case; strings of different length are never equal, so
// an upper-case form of kServiceUuid matches but a UUID without dashes or in braces does not.
bool same_uuid(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                                  std::tolower(static_cast<unsigned char>(y)); });
}

// Flattens every service's characteristics into one list, in service order, so the write and
// notify characteristics are found whichever service holds them.
std::vector<GattCharacteristic> all_characteristics(const std::vector<platform::GattService>& services) {
    std::vector<GattCharacteristic> characteristics;
    for (const auto& service : services)
        characteristics.insert(characteristics.end(), service.characteristics.begin(), service.characteristics.end());
    return characteristics;
}

// Returns a copy of the first characteristic whose UUID matches, or nullopt when none does.
std::optional<GattCharacteristic> find(const std::vector<GattCharacteristic>& characteristics, std::string_view uuid) {
    auto it = std::ranges::find_if(characteristics, [&](const GattCharacteristic& c) { return same_uuid(c.uuid, uuid); });
    if (it == characteristics.end()) return std::nullopt;
    return *it;
}

// The calls to the central, in order, on the blocking pool; a failure does not undo earlier steps.
Result<Prepared> prepare(platform::BlePeripheral& peripheral) {
    if (auto connected = peripheral.connect(kConnectLimit); !connected)
        return fail("连接失败 / connect failed: " + connected.error());
    if (auto discovered = peripheral.discover_services(kDiscoveryLimit); !discovered)
        return fail("service discovery failed: " + discovered.error());
    const auto services = peripheral.services();
    // The primary service must be present by UUID, but the characteristics are then searched
    // across every service, not only that one.
    if (std::ranges::none_of(services, [](const platform::GattService& s) { return same_uuid(s.uuid, kServiceUuid); }))
        return fail(kNoService);
    const auto characteristics = all_characteristics(services);
    auto write = find(characteristics, kWriteCharacteristicUuid);
    if (!write) return fail("设备缺少写特征 / device missing write characteristic");
    auto notify = find(characteristics, kNotifyCharacteristicUuid);
    if (!notify) return fail("设备缺少通知特征 / device missing notify characteristic");
    // Subscribing comes last, once both characteristics are known, so notifications are only
    // turned on for a card that can also take commands.
    if (auto subscribed = peripheral.subscribe(*notify, kSubscribeLimit); !subscribed)
        return fail("subscribe failed: " + subscribed.error());
    Prepared prepared{*write, std::nullopt};
    // properties() can fail or give an empty pointer; either way the advertisement stays nullopt
    // and preparing still succeeds. The first manufacturer-data entry that parses wins.
    if (auto properties = peripheral.properties(); properties && *properties) {
        for (const auto& entry : (*properties)->manufacturer_data) {
            if ((prepared.advertisement = protocol::parse_advertisement(entry.data))) break;
        }
    }
    return prepared;
}

}  // namespace

core::Task<Result<CardLink>> setup_gatt(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager,
                                        std::shared_ptr<platform::BlePeripheral> peripheral, DiscoveredDevice device,
                                        std::string manufacturer_code) {
    // The lambda captures the shared peripheral, so it outlives the await on the pool.
    auto calls = [peripheral] { return prepare(*peripheral); };
    auto prepared = co_await core::run_blocking(app.runtime(), std::move(calls));
    if (!prepared) co_return fail(prepared.error());
    // The advertisement read after connecting takes precedence over the scan's value: if the scan
    // reported version 1 and the connected card advertises 2, the session uses 2.
    const std::uint8_t version =
        prepared->advertisement ? prepared->advertisement->protocol_version : device.protocol_version;
    auto state = std::make_shared<CardSessionState>();
    // device.id fills both the first and the third DeviceInfo fields; the two trailing fields
    // start empty.
    state->device = DeviceInfo{device.id, device.name, device.id, version,
                               prepared->advertisement ? prepared->advertisement->sku : std::nullopt,
                               std::nullopt, std::nullopt};
    // inbox, state and ended are shared between the returned CardLink and the session task; the
    // inbox runs on the runtime's io executor.
    auto inbox = std::make_shared<SessionInbox>(app.runtime().io().get_executor());
    auto ended = std::make_shared<std::atomic<bool>>(false);
    SessionStart start{app,   peripheral, prepared->write,         std::move(manufacturer_code),
                       version, inbox,    state,           ended, manager->stop_token(), manager->track_task()};
    // The session is spawned and not awaited, so a failure inside it never reaches this result.
    core::spawn_task(app.runtime(), run_session(std::move(start)));
    co_return CardLink{CommandSender(inbox), state, ended};
}

core::Task<Result<OrderedJson>> connect_card(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager,
                                             DiscoveredDevice device) {
    co_await ensure_settings_loaded(app, manager);
    auto adapter = co_await acquire_adapter(app, manager);
    if (!adapter) co_return fail(adapter.error());
    std::optional<CardLink> ended_link;
    // Under one lock: refuse while a live link is held, take out a dead one, and read the address
    // the scan recorded for device.id. A device not in the current scan results is refused, and
    // scan_start clears those results.
    auto address = manager->locked([&](RecordingCardManager::Guarded& guarded) -> Result<platform::BleAddress> {
        if (guarded.link && guarded.link->alive()) return fail("已连接设备，请先断开 / already connected");
        ended_link = std::exchange(guarded.link, std::nullopt);
        auto found = guarded.addresses.find(device.id);
        if (found == guarded.addresses.end()) return fail("设备不在扫描结果中，请重新扫描 / device not in scan results");
        return found->second;
    });
    // The dead link is destroyed here, outside the lock, also when the address lookup failed.
    ended_link.reset();
    if (!address) co_return fail(address.error());
    // Copies of the adapter pointer and the address go to the pool.
    auto look_up = [adapter = *adapter, at = *address] { return adapter->peripheral(at); };
    auto peripheral = co_await core::run_blocking(app.runtime(), std::move(look_up));
    if (!peripheral) co_return fail("device lookup failed: " + peripheral.error());
    auto read_code = [manager] { return manufacturer_code(*manager); };
    auto code = co_await core::run_blocking(app.runtime(), std::move(read_code));
    if (!code) co_return fail(code.error());
    auto link = co_await setup_gatt(app, manager, *peripheral, device, std::move(*code));
    if (!link) co_return fail(link.error());
    const SavedDevice saved{device.id, device.name};
    std::optional<CardLink> replaced;
    // The link is installed without repeating the liveness check; any link held by then is swapped
    // out and destroyed after the lock is released.
    manager->locked([&](RecordingCardManager::Guarded& guarded) {
        replaced = std::exchange(guarded.link, std::move(*link));
        guarded.saved_device = saved;
    });
    replaced.reset();
    // The save runs on the pool; its outcome is not checked, because the lambda always returns
    // true.
    auto remember = [app, saved] {
        save_device(app, saved);
        return true;
    };
    co_await core::run_blocking(app.runtime(), std::move(remember));
    OrderedJson event;
    event["type"] = "connected";
    event["deviceId"] = device.id;
    emit_card_event(app, event);
    // The reply is the manager's snapshot taken after the new link is in place.
    co_return state_snapshot(*manager);
}

// Takes the link out under the lock and destroys it afterwards; the event goes out whether or not
// a link was held.
void disconnect_card(const host::AppHandle& app, RecordingCardManager& manager) {
    std::optional<CardLink> link =
        manager.locked([](RecordingCardManager::Guarded& guarded) { return std::exchange(guarded.link, std::nullopt); });
    link.reset();
    OrderedJson event;
    event["type"] = "connection";
    event["connected"] = false;
    event["reason"] = "disconnected by user";
    emit_card_event(app, event);
}

}  // namespace quarn::recording_card
