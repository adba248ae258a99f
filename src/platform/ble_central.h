#pragma once
// The Bluetooth LE central: adapters, scanning, the peripherals an adapter knows with their
// advertised properties, and on a peripheral the link: connect, service discovery, notifications
// and writes without response. The system backend is BlueZ's; the simulated backend
// (platform/ble_simulated.h) drives tests.
//
// Calls may come from any thread and may block: every call that waits on the radio is bounded,
// by the limit it is given or by the backend's own time-out, and fails with a text then.
// Peripheral handles are shared: the backend drops the link to a device explicitly once the last
// handle to it is released (on Linux dropping a handle alone would leave the link up).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace quarn::platform {

using BleBytes = std::vector<std::uint8_t>;
using BleAddress = std::array<std::uint8_t, 6>;

// "AA:BB:CC:DD:EE:FF": six upper-case hexadecimal bytes, most significant first.
std::string format_ble_address(const BleAddress& address);
std::optional<BleAddress> parse_ble_address(std::string_view text);
// The failure text of a call that ran past its limit.
std::string ble_timeout_text(core::Duration limit);

struct ManufacturerData {
    std::uint16_t company_id = 0;
    BleBytes data;
};

// What a peripheral advertised last.
struct BlePeripheralProperties {
    std::optional<std::string> local_name;
    std::optional<std::int16_t> rssi;  // dBm
    std::vector<ManufacturerData> manufacturer_data;  // in the order the central holds them
};

// GATT characteristic properties, as the bits of the declaration.
namespace gatt_property {
inline constexpr std::uint8_t read = 0x02;
inline constexpr std::uint8_t write_without_response = 0x04;
inline constexpr std::uint8_t write = 0x08;
inline constexpr std::uint8_t notify = 0x10;
inline constexpr std::uint8_t indicate = 0x20;
}  // namespace gatt_property

// UUIDs are lower-case text in the standard 8-4-4-4-12 form.
struct GattCharacteristic {
    std::string uuid;
    std::string service_uuid;
    std::vector<std::string> descriptors;
    std::uint8_t properties = 0;
};

struct GattService {
    std::string uuid;
    bool primary = true;
    std::vector<GattCharacteristic> characteristics;
};

struct BleNotification {
    std::string characteristic_uuid;
    BleBytes value;
};

// Called with each notification value of the subscribed characteristics, in arrival order, then
// once with none when the stream ends (the link is lost). Runs on a backend thread: it must be
// short and must not call back into the central.
using BleNotificationHandler = std::function<void(std::optional<BleNotification>)>;

// Deliveries stop when this is destroyed; a delivery in progress finishes first.
class BleNotificationStream {
public:
    virtual ~BleNotificationStream() = default;
};

class BlePeripheral {
public:
    virtual ~BlePeripheral() = default;

    // The central's printable identifier; it carries the address and is the same text for the
    // same device on every call.
    virtual std::string id() const = 0;
    virtual BleAddress address() const = 0;
    // None when the central holds no properties for it.
    virtual Result<std::optional<BlePeripheralProperties>> properties() = 0;

    virtual Result<void> connect(core::Duration limit) = 0;
    virtual Result<bool> is_connected() = 0;
    virtual Result<void> discover_services(core::Duration limit) = 0;
    // The services as last discovered; empty before.
    virtual std::vector<GattService> services() const = 0;
    virtual Result<void> subscribe(const GattCharacteristic& characteristic, core::Duration limit) = 0;
    virtual Result<std::unique_ptr<BleNotificationStream>> notifications(BleNotificationHandler handler) = 0;
    // One write of the whole value, never split.
    virtual Result<void> write_without_response(const GattCharacteristic& characteristic,
                                                std::span<const std::uint8_t> value) = 0;
};

class BleAdapter {
public:
    virtual ~BleAdapter() = default;
    virtual std::string name() const = 0;
    // `service_filter` lists service UUIDs a device must advertise; empty: every device.
    virtual Result<void> start_scan(const std::vector<std::string>& service_filter) = 0;
    virtual Result<void> stop_scan() = 0;
    // Every peripheral the adapter has seen, in its order.
    virtual Result<std::vector<std::shared_ptr<BlePeripheral>>> peripherals() = 0;
    virtual Result<std::shared_ptr<BlePeripheral>> peripheral(const BleAddress& address) = 0;
};

class BleCentral {
public:
    virtual ~BleCentral() = default;
    // In the system's order; empty when the machine has no adapter.
    virtual Result<std::vector<std::shared_ptr<BleAdapter>>> adapters() = 0;
};

// The system's central. Until Quarn speaks to BlueZ it lists no adapter.
std::shared_ptr<BleCentral> make_system_ble_central();

// The process's central: the system's unless another was installed (tests, start-up).
std::shared_ptr<BleCentral> ble_central();
void install_ble_central(std::shared_ptr<BleCentral> central);

}  // namespace quarn::platform
