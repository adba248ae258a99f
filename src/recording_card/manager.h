#pragma once
// The card's process-wide state: the user's card settings, the remembered card, the last scan's
// results, the adapter and the link to the connected card, behind "card manager lock"; the
// per-connection CardSessionState behind "session lock" (taken inside the manager's lock, never
// the other way round, and neither across a wait). Also their persistence in the collection
// `recording-card`, the snapshot the front end reads and the `recording-card-event` sender.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "platform/ble_central.h"
#include "recording_card/records.h"
#include "recording_card/session_channel.h"

namespace quarn::platform {
class CredentialStore;
}

namespace quarn::recording_card {

inline constexpr std::string_view kCardEvent = "recording-card-event";
inline constexpr std::string_view kCollection = "recording-card";
// The credential store's entry of the manufacturer code, the card's pairing secret.
inline constexpr std::string_view kManufacturerCodeAccount = "quarn_recording_card_manufacturer_code";

// Sends one `recording-card-event`; a failed emit is ignored.
void emit_card_event(const host::AppHandle& app, const OrderedJson& payload);

// One connection's view of the card, shared by the session, the snapshot and the commands.
struct CardSessionState {
    std::mutex lock;  // "session lock"
    std::optional<BatteryLevels> battery;
    std::optional<MemoryInfo> memory;
    std::optional<RecordingStatus> recording;
    DeviceInfo device;
    std::vector<CardFileEntry> files;
    std::optional<TransferState> transfer;
    bool connected = true;
};

// Present while a card is connected: the session's command channel, its state and whether it
// has ended. Dropping it closes the command channel once no running command holds a sender.
struct CardLink {
    CommandSender sender;
    std::shared_ptr<CardSessionState> state;
    std::shared_ptr<std::atomic<bool>> ended;
    bool alive() const { return !ended->load(); }
};

// What the card reaches outside Quarn; tests hand in simulated ones.
struct CardEnvironment {
    std::shared_ptr<platform::BleCentral> central;
    platform::CredentialStore* credentials = nullptr;
};

class RecordingCardManager {
public:
    static constexpr std::string_view kStateName = "RecordingCardManager";

    // Everything behind "card manager lock".
    struct Guarded {
        CardSettings settings;
        std::optional<std::string> bluetooth_error;
        std::optional<SavedDevice> saved_device;
        // Scan results by id, and the ids in the order they were first seen (the map's order).
        std::unordered_map<std::string, DiscoveredDevice> discovered;
        std::vector<std::string> discovered_order;
        std::unordered_map<std::string, platform::BleAddress> addresses;
        std::shared_ptr<platform::BleAdapter> adapter;
        std::optional<CardLink> link;
        bool scanning = false;
        bool settings_loaded = false;
        // A code an earlier build kept in the record, while moving it to the credential store fails.
        std::optional<std::string> unmoved_code;
    };

    explicit RecordingCardManager(CardEnvironment environment);

    // Runs fn with the guarded fields under "card manager lock"; fn must not wait.
    template <typename Fn>
    decltype(auto) locked(Fn&& fn) {
        std::lock_guard guard(m_lock);
        return fn(m_guarded);
    }

    platform::BleCentral& central() const { return *m_environment.central; }
    platform::CredentialStore& credentials() const { return *m_environment.credentials; }

    // The live-feed switch: read by the audio path without any lock.
    std::atomic<bool>& live_feed() { return m_live_feed; }

    // Set once the process is leaving: background tasks end and the link is dropped.
    std::stop_token stop_token() const { return m_stop.get_token(); }
    // Held by each background task (scan poller, session) while it runs.
    std::shared_ptr<void> track_task();
    std::size_t running_tasks() const;
    // Asks every background task to end and waits (bounded) until they have, so that none keeps
    // the application alive through its handle once the runtime stops.
    void shutdown();

private:
    struct Tasks;
    CardEnvironment m_environment;
    std::mutex m_lock;  // "card manager lock"
    Guarded m_guarded;
    std::atomic<bool> m_live_feed{true};
    std::stop_source m_stop;
    std::shared_ptr<Tasks> m_tasks;
};

// Reads the stored settings and saved card once per process (the flag is set before reading, so
// a failed read is not repeated); moves a code an earlier build kept in the record into the
// credential store.
void load_settings(const host::AppHandle& app, RecordingCardManager& manager);
// The same from a task: on the blocking pool, the first time only.
core::Task<void> ensure_settings_loaded(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager);
// Write the record "settings" or "device"; a failed write is ignored.
void save_settings(const host::AppHandle& app, const CardSettings& settings);
void save_device(const host::AppHandle& app, const SavedDevice& device);

// The RecordingCardState the front end reads.
OrderedJson state_snapshot(RecordingCardManager& manager);

// The settings commands' bodies.
void set_live_feed(const host::AppHandle& app, RecordingCardManager& manager, bool enabled);
Result<void> set_manufacturer_code(const host::AppHandle& app, RecordingCardManager& manager, std::string_view code);
// The stored code for a new connection; empty when none is set.
Result<std::string> manufacturer_code(RecordingCardManager& manager);

// "error" {message}.
void emit_card_error(const host::AppHandle& app, const std::string& message);
// "connection" {connected false, reason}, then "error" {message} with the same text.
void emit_session_end(const host::AppHandle& app, const std::string& reason);
void store_transfer(CardSessionState& state, const TransferState& transfer);
void mark_disconnected(CardSessionState& state);

}  // namespace quarn::recording_card
