/*
 * Keeps a test Bluetooth LE central in memory: SimulatedBleCentral lists SimulatedBleAdapters, and
 * each adapter hands out SimulatedPeripheral handles that forward every call to a shared
 * SimulatedBleDevice. The device keeps all its mutable state in one State behind one mutex. Every
 * handle and notification stream owns a share of a single Link, whose destruction ends the
 * connection as a host disconnect. Each peripheral call first passes fault(), where a failure or
 * hang set by a test takes effect. It then checks the link in order: connect before
 * discover_services, discovery before subscribe, and a live link for notifications and writes.
 */
#include "platform/ble_simulated.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>

namespace quarn::platform {
namespace {

constexpr const char* kNotConnected = "not connected";
constexpr const char* kNoSuchCharacteristic = "no such characteristic";
// Returned by peripheral() when no device on the adapter's list has the address.
constexpr const char* kNoSuchDevice = "device not found";

}  // namespace

// The receiver of one notifications() stream. Streams and end_link hold it by shared_ptr, so a
// delivery copied out of the list just before a detach still runs against a live object and then
// finds active false.
struct SimulatedBleDevice::Subscriber {
    std::mutex delivery;  // held while the handler runs, so a stream's end waits for it
    bool active = true;
    BleNotificationHandler handler;

    // The delivery lock is taken before active is tested, so once a stream's detach has cleared
    // active, no later call reaches the handler. With last set, active drops before the handler
    // runs: the end of the stream is heard once, and any value delivered after it is dropped.
    void deliver(std::optional<BleNotification> value, bool last) {
        std::lock_guard lock(delivery);
        if (!active) return;
        if (last) active = false;
        handler(std::move(value));
    }
};

// All mutable device state. Link and stream detach functions reach it through weak pointers, so
// they do nothing once the device is destroyed. Every field is read and written under mutex.
struct SimulatedBleDevice::State {
    mutable std::mutex mutex;
    // Signalled by hang_call, so a fault() waiting out a hang wakes and checks again.
    std::condition_variable changed;
    BleAddress address{};
    BlePeripheralProperties advertisement;
    // Set by hide_properties; properties() then answers none while the advertisement stays stored.
    bool hidden = false;
    std::vector<GattService> services;
    // True from a successful discover_services until the link ends; only while it holds are
    // services listed and subscribable.
    bool discovered = false;
    WriteHandler on_write;
    bool connected = false;
    // Subscribed UUIDs for the current link, common to all streams: each stream gets the values of
    // every characteristic in this set.
    std::set<std::string> subscribed;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    // Weak, so the device never keeps its own link up; only handles and streams own the Link.
    std::weak_ptr<Link> link;
    // Counts transitions to connected, not calls, because connect() on a live link changes
    // nothing.
    std::size_t connects = 0;
    std::size_t host_disconnects = 0;
    std::vector<Write> writes;
    // Failures win over hangs in fault(); each entry stays until fail_call clears it.
    std::map<BleCall, std::string> failures;
    std::set<BleCall> hangs;

    // Ends the link; the subscribers hear the end outside the lock.
    void end_link(std::unique_lock<std::mutex>& lock, bool by_host) {
        // A second end, such as a device drop followed by the last handle's release, returns here,
        // so each link ends once and host_disconnects counts at most one per link.
        if (!connected) return;
        connected = false;
        discovered = false;
        subscribed.clear();
        if (by_host) ++host_disconnects;
        // The list is emptied under the lock. A stream added later is not ended by this call, and
        // a detach running meanwhile finds nothing to erase.
        auto ended = std::exchange(subscribers, {});
        // Unlocking around the deliveries keeps handlers from running under the device mutex. The
        // lock is taken again before returning, because every caller holds it as a unique_lock.
        lock.unlock();
        for (auto& subscriber : ended) subscriber->deliver(std::nullopt, true);
        lock.lock();
    }
};

// Every peripheral handle and stream of the device shares this object; its destructor is the host
// releasing the link. Example: two peripherals() listings and one stream give three owners of one
// Link. Only after all three are released does end_link run with by_host true, adding one host
// disconnect.
struct SimulatedBleDevice::Link {
    std::weak_ptr<State> state;
    ~Link() {
        auto held = state.lock();
        // When the device state is already gone there is no link left to end.
        if (!held) return;
        std::unique_lock lock(held->mutex);
        held->end_link(lock, true);
    }
};

namespace {

// The stream returned by SimulatedBleDevice::notifications; its destructor runs the detach
// function built there, which ends deliveries.
class SimulatedStream final : public BleNotificationStream {
public:
    explicit SimulatedStream(std::function<void()> detach) : m_detach(std::move(detach)) {}
    ~SimulatedStream() override { m_detach(); }

private:
    std::function<void()> m_detach;
};

// The handle the adapter returns. It forwards each call to the device and owns a share of the
// Link, which keeps the link up while the handle lives.
class SimulatedPeripheral final : public BlePeripheral {
public:
    SimulatedPeripheral(std::shared_ptr<SimulatedBleDevice> device, std::shared_ptr<SimulatedBleDevice::Link> link)
        : m_device(std::move(device)), m_link(std::move(link)) {}

    // The id is only the formatted address, so every handle to one device gives the same text.
    std::string id() const override { return format_ble_address(m_device->address()); }
    BleAddress address() const override { return m_device->address(); }
    Result<std::optional<BlePeripheralProperties>> properties() override { return m_device->properties(); }
    Result<void> connect(core::Duration limit) override { return m_device->connect(limit); }
    Result<bool> is_connected() override { return m_device->is_connected(); }
    Result<void> discover_services(core::Duration limit) override { return m_device->discover_services(limit); }
    // Empty until discover_services has succeeded on the current link.
    std::vector<GattService> services() const override { return m_device->discovered_services(); }
    Result<void> subscribe(const GattCharacteristic& characteristic, core::Duration limit) override {
        return m_device->subscribe(characteristic.uuid, limit);
    }
    Result<std::unique_ptr<BleNotificationStream>> notifications(BleNotificationHandler handler) override {
        return m_device->notifications(std::move(handler), m_link);
    }
    Result<void> write_without_response(const GattCharacteristic& characteristic,
                                        std::span<const std::uint8_t> value) override {
        // The span is copied into an owned vector because the device logs the value and passes it
        // to its write handler.
        return m_device->write(characteristic.uuid, BleBytes(value.begin(), value.end()));
    }

private:
    std::shared_ptr<SimulatedBleDevice> m_device;
    std::shared_ptr<SimulatedBleDevice::Link> m_link;
};

}  // namespace

SimulatedBleDevice::SimulatedBleDevice(BleAddress address) : m_state(std::make_shared<State>()) {
    m_state->address = address;
}

SimulatedBleDevice::~SimulatedBleDevice() = default;

BleAddress SimulatedBleDevice::address() const { return m_state->address; }

// Replaced whole; properties() returns it unless hide_properties is set.
void SimulatedBleDevice::set_advertisement(BlePeripheralProperties properties) {
    std::lock_guard lock(m_state->mutex);
    m_state->advertisement = std::move(properties);
}

BlePeripheralProperties SimulatedBleDevice::advertisement() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->advertisement;
}

// Discovery only sets a flag, so a table set after discovery is visible through
// discovered_services at once.
void SimulatedBleDevice::set_services(std::vector<GattService> services) {
    std::lock_guard lock(m_state->mutex);
    m_state->services = std::move(services);
}

// Replaces any earlier handler. write() copies the handler under the lock, so a replacement does
// not affect a write already running.
void SimulatedBleDevice::on_write(WriteHandler handler) {
    std::lock_guard lock(m_state->mutex);
    m_state->on_write = std::move(handler);
}

// Subscribers are copied under the lock and served outside it. Example: with no link, false and no
// delivery. With a link, a subscribed UUID and two streams, each stream gets its own copy of the
// value and the call returns true.
bool SimulatedBleDevice::notify(const std::string& characteristic_uuid, BleBytes value) {
    std::vector<std::shared_ptr<Subscriber>> receivers;
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->connected || !m_state->subscribed.contains(characteristic_uuid)) return false;
        receivers = m_state->subscribers;
    }
    for (auto& subscriber : receivers) subscriber->deliver(BleNotification{characteristic_uuid, value}, false);
    return !receivers.empty();
}

// Counted as the device's own drop, so host_disconnects stays unchanged. Later handle releases
// find the link already down and do nothing.
void SimulatedBleDevice::drop_link() {
    std::unique_lock lock(m_state->mutex);
    m_state->end_link(lock, false);
}

bool SimulatedBleDevice::connected() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->connected;
}

bool SimulatedBleDevice::subscribed(const std::string& characteristic_uuid) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->subscribed.contains(characteristic_uuid);
}

std::size_t SimulatedBleDevice::connects() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->connects;
}

std::size_t SimulatedBleDevice::host_disconnects() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->host_disconnects;
}

std::vector<SimulatedBleDevice::Write> SimulatedBleDevice::writes() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->writes;
}

void SimulatedBleDevice::clear_writes() {
    std::lock_guard lock(m_state->mutex);
    m_state->writes.clear();
}

// Passing none removes the failure for that call.
void SimulatedBleDevice::fail_call(BleCall call, std::optional<std::string> error) {
    std::lock_guard lock(m_state->mutex);
    if (error)
        m_state->failures[call] = std::move(*error);
    else
        m_state->failures.erase(call);
}

void SimulatedBleDevice::hang_call(BleCall call, bool hang) {
    std::lock_guard lock(m_state->mutex);
    if (hang)
        m_state->hangs.insert(call);
    else
        m_state->hangs.erase(call);
    // Wakes waiting calls, so lifting a hang ends their wait at once.
    m_state->changed.notify_all();
}

void SimulatedBleDevice::hide_properties(bool hidden) {
    std::lock_guard lock(m_state->mutex);
    m_state->hidden = hidden;
}

// Returns the live Link while any handle or stream still owns one, so such handles share it. A
// handle taken after all were released starts a fresh Link.
std::shared_ptr<SimulatedBleDevice::Link> SimulatedBleDevice::hold_link() {
    std::lock_guard lock(m_state->mutex);
    auto link = m_state->link.lock();
    if (!link) {
        link = std::make_shared<Link>();
        link->state = m_state;
        m_state->link = link;
    }
    return link;
}

// Example: with a failure set for connect, its text is returned immediately, even if connect is
// also hung. A hang waits only when the call passed a limit; properties, is_connected,
// notifications and write pass none and go straight on. The wait releases the mutex. If the limit
// passes with the hang still set, the call fails with ble_timeout_text(limit).
Result<void> SimulatedBleDevice::fault(BleCall call, std::optional<core::Duration> limit) {
    std::unique_lock lock(m_state->mutex);
    if (auto failure = m_state->failures.find(call); failure != m_state->failures.end()) return fail(failure->second);
    if (limit && m_state->hangs.contains(call)) {
        const bool lifted =
            core::wait_for(m_state->changed, lock, *limit, [&] { return !m_state->hangs.contains(call); });
        if (!lifted) return fail(ble_timeout_text(*limit));
    }
    return {};
}

Result<std::optional<BlePeripheralProperties>> SimulatedBleDevice::properties() {
    TRY(fault(BleCall::properties, std::nullopt));
    std::lock_guard lock(m_state->mutex);
    // Hidden answers none rather than failing.
    if (m_state->hidden) return std::nullopt;
    return m_state->advertisement;
}

Result<void> SimulatedBleDevice::connect(core::Duration limit) {
    TRY(fault(BleCall::connect, limit));
    std::lock_guard lock(m_state->mutex);
    // Connecting while connected succeeds without counting a second connect.
    if (!m_state->connected) {
        m_state->connected = true;
        ++m_state->connects;
    }
    return {};
}

Result<bool> SimulatedBleDevice::is_connected() {
    TRY(fault(BleCall::is_connected, std::nullopt));
    std::lock_guard lock(m_state->mutex);
    return m_state->connected;
}

Result<void> SimulatedBleDevice::discover_services(core::Duration limit) {
    TRY(fault(BleCall::discover_services, limit));
    std::lock_guard lock(m_state->mutex);
    // Checked after fault(), so a set failure or hang is reported even when there is no link.
    if (!m_state->connected) return fail(kNotConnected);
    m_state->discovered = true;
    return {};
}

std::vector<GattService> SimulatedBleDevice::discovered_services() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->discovered ? m_state->services : std::vector<GattService>{};
}

Result<void> SimulatedBleDevice::subscribe(const std::string& characteristic_uuid, core::Duration limit) {
    TRY(fault(BleCall::subscribe, limit));
    std::lock_guard lock(m_state->mutex);
    if (!m_state->connected) return fail(kNotConnected);
    // Every service is searched. Before discovery, subscribe fails with no such characteristic
    // even for a UUID in the table.
    const bool known = m_state->discovered && std::ranges::any_of(m_state->services, [&](const GattService& service) {
                           return std::ranges::any_of(service.characteristics, [&](const GattCharacteristic& c) {
                               return c.uuid == characteristic_uuid;
                           });
                       });
    if (!known) return fail(kNoSuchCharacteristic);
    // A repeated subscribe leaves a single entry.
    m_state->subscribed.insert(characteristic_uuid);
    return {};
}

Result<std::unique_ptr<BleNotificationStream>> SimulatedBleDevice::notifications(BleNotificationHandler handler,
                                                                                 std::shared_ptr<Link> link) {
    // A stream needs no subscription; it only receives values of characteristics subscribed on
    // this link.
    TRY(fault(BleCall::notifications, std::nullopt));
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->handler = std::move(handler);
    {
        std::lock_guard lock(m_state->mutex);
        // The failure comes before any stream exists, so no detach will run for it.
        if (!m_state->connected) return fail(kNotConnected);
        m_state->subscribers.push_back(subscriber);
    }
    // Weak, so a remaining stream does not keep the device state alive; detaching after the device
    // is gone only marks the subscriber inactive.
    std::weak_ptr<State> weak = m_state;
    // The stream keeps the link up while it lives, as a handle does.
    auto detach = [weak, subscriber, link = std::move(link)] {
        {
            // Clearing active under the delivery lock makes detach wait for a handler call in
            // progress.
            std::lock_guard lock(subscriber->delivery);
            subscriber->active = false;
        }
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            std::erase(state->subscribers, subscriber);
        }
    };
    return std::unique_ptr<BleNotificationStream>(std::make_unique<SimulatedStream>(std::move(detach)));
}

// The value is logged before the handler runs. The handler runs outside the mutex because a card's
// handler answers through notify(), which takes the same mutex.
Result<void> SimulatedBleDevice::write(const std::string& characteristic_uuid, BleBytes value) {
    TRY(fault(BleCall::write, std::nullopt));
    WriteHandler handler;
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->connected) return fail(kNotConnected);
        m_state->writes.push_back({characteristic_uuid, value});
        handler = m_state->on_write;
    }
    if (handler) handler(characteristic_uuid, value);
    return {};
}

// ---- adapter ----

SimulatedBleAdapter::SimulatedBleAdapter(std::string name) : m_name(std::move(name)) {}

// Duplicate addresses are not checked: a device added twice is listed twice, and peripheral()
// finds the first.
void SimulatedBleAdapter::add_device(std::shared_ptr<SimulatedBleDevice> device) {
    std::lock_guard lock(m_mutex);
    m_devices.push_back(std::move(device));
}

void SimulatedBleAdapter::remove_device(const BleAddress& address) {
    std::lock_guard lock(m_mutex);
    // Removes every device with that address; handles already given out keep their device and
    // link.
    std::erase_if(m_devices, [&](const auto& device) { return device->address() == address; });
}

bool SimulatedBleAdapter::scanning() const {
    std::lock_guard lock(m_mutex);
    return m_scanning;
}

std::size_t SimulatedBleAdapter::scan_starts() const {
    std::lock_guard lock(m_mutex);
    return m_scan_starts;
}

std::size_t SimulatedBleAdapter::scan_stops() const {
    std::lock_guard lock(m_mutex);
    return m_scan_stops;
}

std::vector<std::string> SimulatedBleAdapter::last_scan_filter() const {
    std::lock_guard lock(m_mutex);
    return m_filter;
}

std::size_t SimulatedBleAdapter::listings() const {
    std::lock_guard lock(m_mutex);
    return m_listings;
}

void SimulatedBleAdapter::fail_start_scan(std::optional<std::string> error) {
    std::lock_guard lock(m_mutex);
    m_start_failure = std::move(error);
}

void SimulatedBleAdapter::fail_stop_scan(std::optional<std::string> error) {
    std::lock_guard lock(m_mutex);
    m_stop_failure = std::move(error);
}

void SimulatedBleAdapter::fail_peripherals(std::optional<std::string> error) {
    std::lock_guard lock(m_mutex);
    m_list_failure = std::move(error);
}

void SimulatedBleAdapter::fail_lookup(std::optional<std::string> error) {
    std::lock_guard lock(m_mutex);
    m_lookup_failure = std::move(error);
}

std::string SimulatedBleAdapter::name() const { return m_name; }

// A set failure leaves scanning, the count and the filter unchanged. Starting again while scanning
// counts again and replaces the filter.
Result<void> SimulatedBleAdapter::start_scan(const std::vector<std::string>& service_filter) {
    std::lock_guard lock(m_mutex);
    if (m_start_failure) return fail(*m_start_failure);
    m_scanning = true;
    ++m_scan_starts;
    m_filter = service_filter;
    return {};
}

Result<void> SimulatedBleAdapter::stop_scan() {
    std::lock_guard lock(m_mutex);
    // Counted before the failure check, so failed stops are counted, unlike failed starts.
    ++m_scan_stops;
    if (m_stop_failure) return fail(*m_stop_failure);
    m_scanning = false;
    return {};
}

Result<std::vector<std::shared_ptr<BlePeripheral>>> SimulatedBleAdapter::peripherals() {
    std::vector<std::shared_ptr<SimulatedBleDevice>> devices;
    {
        std::lock_guard lock(m_mutex);
        // Counted before the failure check, so failed listings count too.
        ++m_listings;
        if (m_list_failure) return fail(*m_list_failure);
        devices = m_devices;
    }
    std::vector<std::shared_ptr<BlePeripheral>> handles;
    // The list was copied so hold_link, which takes each device's mutex, runs without the adapter
    // mutex. Each listing makes new handle objects, but they share each device's current Link.
    for (auto& device : devices) handles.push_back(std::make_shared<SimulatedPeripheral>(device, device->hold_link()));
    return handles;
}

Result<std::shared_ptr<BlePeripheral>> SimulatedBleAdapter::peripheral(const BleAddress& address) {
    std::shared_ptr<SimulatedBleDevice> found;
    {
        std::lock_guard lock(m_mutex);
        if (m_lookup_failure) return fail(*m_lookup_failure);
        auto it = std::ranges::find_if(m_devices, [&](const auto& device) { return device->address() == address; });
        // Example: an address removed with remove_device now fails here with the device not found
        // text.
        if (it == m_devices.end()) return fail(kNoSuchDevice);
        found = *it;
    }
    return std::shared_ptr<BlePeripheral>(std::make_shared<SimulatedPeripheral>(found, found->hold_link()));
}

// ---- central ----

std::shared_ptr<SimulatedBleAdapter> SimulatedBleCentral::add_adapter(std::string name) {
    std::lock_guard lock(m_mutex);
    m_adapters.push_back(std::make_shared<SimulatedBleAdapter>(std::move(name)));
    return m_adapters.back();
}

void SimulatedBleCentral::remove_adapter(const std::string& name) {
    std::lock_guard lock(m_mutex);
    // Removes every adapter with that name; adapters already returned by adapters() stay usable by
    // their holders.
    std::erase_if(m_adapters, [&](const auto& adapter) { return adapter->name() == name; });
}

void SimulatedBleCentral::fail_adapters(std::optional<std::string> error) {
    std::lock_guard lock(m_mutex);
    m_failure = std::move(error);
}

std::size_t SimulatedBleCentral::adapter_queries() const {
    std::lock_guard lock(m_mutex);
    return m_queries;
}

Result<std::vector<std::shared_ptr<BleAdapter>>> SimulatedBleCentral::adapters() {
    std::lock_guard lock(m_mutex);
    // Counted even when the query then fails.
    ++m_queries;
    if (m_failure) return fail(*m_failure);
    // Copies the shared pointers as the base type; the adapters themselves are shared, not copied.
    return std::vector<std::shared_ptr<BleAdapter>>(m_adapters.begin(), m_adapters.end());
}

}  // namespace quarn::platform
