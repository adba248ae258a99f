#pragma once
// A deterministic Bluetooth LE central for tests: adapters, devices in range with their
// advertisement and GATT table, the link and its notifications, and faults on every call. A
// device's behaviour (what it answers to a write) is given by its owner, for example the
// simulated recording card (platform/ble_simulated_card.h). Calls that wait on the radio wait on
// core::clock(), so a test on a ManualClock moves past their limits without sleeping.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ble_central.h"

namespace quarn::platform {

// The calls of a peripheral that a test can make fail or, for those with a limit, hang.
enum class BleCall { properties, connect, discover_services, subscribe, notifications, is_connected, write };

// One device within range. Its link is up from a successful connect until the device drops it or
// the last host handle to it is released.
class SimulatedBleDevice : public std::enable_shared_from_this<SimulatedBleDevice> {
public:
    struct Write {
        std::string characteristic_uuid;
        BleBytes value;
    };
    // Runs on the writing thread after the write is logged; it may call notify().
    using WriteHandler = std::function<void(const std::string& characteristic_uuid, const BleBytes& value)>;

    explicit SimulatedBleDevice(BleAddress address);
    ~SimulatedBleDevice();

    BleAddress address() const;
    void set_advertisement(BlePeripheralProperties properties);
    BlePeripheralProperties advertisement() const;
    void set_services(std::vector<GattService> services);
    void on_write(WriteHandler handler);

    // Sends a value to the host's subscribers of that characteristic while the link is up;
    // false when nobody received it.
    bool notify(const std::string& characteristic_uuid, BleBytes value);
    // The device ends the link (switched off, out of range): notification streams end and
    // is_connected answers false.
    void drop_link();

    bool connected() const;
    bool subscribed(const std::string& characteristic_uuid) const;
    // How often the host connected, and how often it released the link itself.
    std::size_t connects() const;
    std::size_t host_disconnects() const;
    std::vector<Write> writes() const;
    void clear_writes();

    // Faults; each stays until cleared with none (or false).
    void fail_call(BleCall call, std::optional<std::string> error);
    // connect, discover_services and subscribe then wait until their limit passes (or the hang
    // is lifted) and fail with the time-out text.
    void hang_call(BleCall call, bool hang);
    // properties() answers none.
    void hide_properties(bool hidden);

    // What the simulated central calls; not for tests.
    struct Link;
    std::shared_ptr<Link> hold_link();
    Result<std::optional<BlePeripheralProperties>> properties();
    Result<void> connect(core::Duration limit);
    Result<bool> is_connected();
    Result<void> discover_services(core::Duration limit);
    std::vector<GattService> discovered_services() const;
    Result<void> subscribe(const std::string& characteristic_uuid, core::Duration limit);
    Result<std::unique_ptr<BleNotificationStream>> notifications(BleNotificationHandler handler,
                                                                 std::shared_ptr<Link> link);
    Result<void> write(const std::string& characteristic_uuid, BleBytes value);

private:
    struct State;
    struct Subscriber;
    void release_link();
    void end_link(bool by_host);
    Result<void> fault(BleCall call, std::optional<core::Duration> limit);
    std::shared_ptr<State> m_state;
};

class SimulatedBleAdapter final : public BleAdapter {
public:
    explicit SimulatedBleAdapter(std::string name = "hci0");

    // The adapter learns of the device (appended to its list); remove_device forgets it.
    void add_device(std::shared_ptr<SimulatedBleDevice> device);
    void remove_device(const BleAddress& address);

    bool scanning() const;
    std::size_t scan_starts() const;
    std::size_t scan_stops() const;
    std::vector<std::string> last_scan_filter() const;
    // How often the host asked for the peripherals.
    std::size_t listings() const;

    // Faults; each stays until cleared with none.
    void fail_start_scan(std::optional<std::string> error);
    void fail_stop_scan(std::optional<std::string> error);
    void fail_peripherals(std::optional<std::string> error);
    void fail_lookup(std::optional<std::string> error);

    std::string name() const override;
    Result<void> start_scan(const std::vector<std::string>& service_filter) override;
    Result<void> stop_scan() override;
    Result<std::vector<std::shared_ptr<BlePeripheral>>> peripherals() override;
    Result<std::shared_ptr<BlePeripheral>> peripheral(const BleAddress& address) override;

private:
    mutable std::mutex m_mutex;
    std::string m_name;
    std::vector<std::shared_ptr<SimulatedBleDevice>> m_devices;
    bool m_scanning = false;
    std::size_t m_scan_starts = 0;
    std::size_t m_scan_stops = 0;
    std::size_t m_listings = 0;
    std::vector<std::string> m_filter;
    std::optional<std::string> m_start_failure;
    std::optional<std::string> m_stop_failure;
    std::optional<std::string> m_list_failure;
    std::optional<std::string> m_lookup_failure;
};

class SimulatedBleCentral final : public BleCentral {
public:
    std::shared_ptr<SimulatedBleAdapter> add_adapter(std::string name = "hci0");
    void remove_adapter(const std::string& name);
    void fail_adapters(std::optional<std::string> error);
    std::size_t adapter_queries() const;

    Result<std::vector<std::shared_ptr<BleAdapter>>> adapters() override;

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<SimulatedBleAdapter>> m_adapters;
    std::optional<std::string> m_failure;
    std::size_t m_queries = 0;
};

}  // namespace quarn::platform
