/*
 * Keeps the card settings and the remembered card in the local store, moves a pairing code found
 * in an old-format settings record into the credential store, and builds the snapshot and events
 * the front end receives. load_settings runs once per process under the manager lock, and each
 * settings command calls it first, so a later load cannot overwrite a change. The snapshot reads
 * the session's state under its own lock, nested inside the manager's. Background tasks are
 * counted through track_task handles so that shutdown can wait for them.
 */
#include "recording_card/manager.h"

#include <algorithm>
#include <limits>

#include "core/text.h"
#include "logging/logging.h"
#include "platform/credential_store.h"
#include "store/secrets.h"
#include "store/store.h"

namespace quarn::recording_card {
namespace {

constexpr std::string_view kLog = "recording_card";
constexpr std::string_view kSettingsId = "settings";
constexpr std::string_view kDeviceId = "device";
// Devices without a signal strength sort as the weakest.
constexpr int kNoSignal = std::numeric_limits<std::int16_t>::min();

// What read_settings returns: the settings plus, for an old-format record, the code it held, which
// load_settings then moves out of the record.
struct StoredSettings {
    CardSettings settings;
    // The code itself, as an earlier build kept it in the record.
    std::optional<std::string> code_in_record;
};

// Both booleans are required. A record with a manufacturerCode string is read as old-format, where
// a non-empty code counts as set; otherwise manufacturerCodeSet must be a boolean. Any missing or
// mistyped field rejects the whole record, and the caller then keeps its current settings.
std::optional<StoredSettings> read_settings(const json::Json& record) {
    if (!record.is_object()) return std::nullopt;
    auto live_feed = record.find("liveFeed");
    auto auto_reconnect = record.find("autoReconnect");
    if (live_feed == record.end() || !live_feed->is_boolean()) return std::nullopt;
    if (auto_reconnect == record.end() || !auto_reconnect->is_boolean()) return std::nullopt;
    StoredSettings stored;
    stored.settings.live_feed = live_feed->get<bool>();
    stored.settings.auto_reconnect = auto_reconnect->get<bool>();
    if (auto code = record.find("manufacturerCode"); code != record.end()) {
        if (!code->is_string()) return std::nullopt;
        stored.code_in_record = code->get<std::string>();
        stored.settings.manufacturer_code_set = !stored.code_in_record->empty();
        return stored;
    }
    auto code_set = record.find("manufacturerCodeSet");
    if (code_set == record.end() || !code_set->is_boolean()) return std::nullopt;
    stored.settings.manufacturer_code_set = code_set->get<bool>();
    return stored;
}

// Records written by earlier builds carry no `deviceId`: the record's key stands in for it.
std::optional<SavedDevice> read_device(const json::Json& record) {
    if (!record.is_object()) return std::nullopt;
    auto name = record.find("name");
    if (name == record.end() || !name->is_string()) return std::nullopt;
    SavedDevice device{std::string(kDeviceId), name->get<std::string>()};
    // A deviceId of another type is ignored, like a missing one.
    if (auto id = record.find("deviceId"); id != record.end() && id->is_string()) device.id = id->get<std::string>();
    return device;
}

std::optional<json::Json> find_stored(const host::AppHandle& app, std::string_view id) {
    auto found = local_store::find_record(app.paths(), kCollection, id);
    // A read error is logged and treated like an absent record.
    if (!found) {
        logging::warn(kLog, "Recording card {} could not be read: {}", id, found.error());
        return std::nullopt;
    }
    return std::move(*found);
}

void upsert(const host::AppHandle& app, json::Json record) {
    // The id is copied out before the record is moved into the store, so the warning can still
    // name it.
    const std::string id = record["id"].get<std::string>();
    if (auto written = local_store::upsert_record(app.paths(), kCollection, std::move(record)); !written)
        logging::warn(kLog, "Recording card {} could not be stored: {}", id, written.error());
}

// Moves a code that an earlier build kept in the record into the credential store; until that
// succeeds the record keeps it and this process uses it from memory.
void move_code_to_credentials(const host::AppHandle& app, RecordingCardManager& manager, const std::string& code) {
    // An empty code needs no secret stored; rewriting the settings alone drops it from the record.
    if (!code.empty()) {
        if (auto moved = secrets::set_secret(manager.credentials(), kManufacturerCodeAccount, code); !moved) {
            logging::warn(kLog, "The manufacturer code stays in the card settings until the credential store takes it: {}",
                          moved.error());
            // Kept in memory so that manufacturer_code can still return it; the record is left as
            // it was, so the next process tries again.
            manager.locked([&](auto& guarded) { guarded.unmoved_code = code; });
            return;
        }
    }
    const CardSettings settings = manager.locked([](auto& guarded) { return guarded.settings; });
    // save_settings writes no code field, so this rewrite is what removes the code from the
    // record, and it runs only after the credential store has taken the code.
    save_settings(app, settings);
}

}  // namespace

void emit_card_event(const host::AppHandle& app, const OrderedJson& payload) { app.emit(kCardEvent, payload); }

// Shared by the manager and every track_task handle, so the count lives on while any handle does.
struct RecordingCardManager::Tasks {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
};

RecordingCardManager::RecordingCardManager(CardEnvironment environment)
    : m_environment(std::move(environment)), m_tasks(std::make_shared<Tasks>()) {}

// The returned pointer holds nothing. Its deleter decrements the count and wakes shutdown when the
// last copy of the handle is dropped, so a task keeps the handle for its whole run.
std::shared_ptr<void> RecordingCardManager::track_task() {
    {
        std::lock_guard lock(m_tasks->mutex);
        ++m_tasks->running;
    }
    return std::shared_ptr<void>(nullptr, [tasks = m_tasks](void*) {
        std::lock_guard lock(tasks->mutex);
        --tasks->running;
        tasks->ended.notify_all();
    });
}

std::size_t RecordingCardManager::running_tasks() const {
    std::lock_guard lock(m_tasks->mutex);
    return m_tasks->running;
}

void RecordingCardManager::shutdown() {
    // Stop is requested first. The link is then moved out under the lock and dropped after the
    // lock is released, which closes the command channel once no command holds a sender.
    m_stop.request_stop();
    std::optional<CardLink> link;
    {
        std::lock_guard guard(m_lock);
        m_guarded.scanning = false;
        link = std::move(m_guarded.link);
        m_guarded.link.reset();
    }
    link.reset();
    // A task inside a call to the central ends when that call returns.
    constexpr core::Duration kEndWait = std::chrono::seconds(5);
    std::unique_lock lock(m_tasks->mutex);
    // Waits at most five seconds for the running count to reach zero, then only logs how many
    // tasks remain.
    if (!core::wait_for(m_tasks->ended, lock, kEndWait, [&] { return m_tasks->running == 0; }))
        logging::warn(kLog, "{} recording card task(s) still running at exit", m_tasks->running);
}

void load_settings(const host::AppHandle& app, RecordingCardManager& manager) {
    std::optional<std::string> code_in_record;
    manager.locked([&](RecordingCardManager::Guarded& guarded) {
        // The flag is set before the reads, so a failed or empty read is never retried and a
        // second caller returns at once.
        if (guarded.settings_loaded) return;
        guarded.settings_loaded = true;
        if (auto record = find_stored(app, kSettingsId)) {
            if (auto stored = read_settings(*record)) {
                guarded.settings = stored->settings;
                code_in_record = std::move(stored->code_in_record);
            }
        }
        if (auto record = find_stored(app, kDeviceId))
            if (auto device = read_device(*record)) guarded.saved_device = std::move(*device);
        // Copies the loaded live-feed setting, or the default one, into the atomic that the audio
        // path reads.
        manager.live_feed().store(guarded.settings.live_feed);
    });
    // Outside the lock: the credential store may wait on the keyring.
    if (code_in_record) move_code_to_credentials(app, manager, *code_in_record);
}

core::Task<void> ensure_settings_loaded(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager) {
    // A fast check without the blocking pool. load_settings checks the flag again under the lock,
    // so two tasks that both get past this check still read only once.
    if (manager->locked([](RecordingCardManager::Guarded& guarded) { return guarded.settings_loaded; })) co_return;
    auto load = [app, manager] {
        load_settings(app, *manager);
        return true;
    };
    // Runs on the blocking pool because the store read and the credential store can block.
    co_await core::run_blocking(app.runtime(), std::move(load));
}

void save_settings(const host::AppHandle& app, const CardSettings& settings) {
    json::Json record;
    // The record never carries the code itself, only whether one is set; createdAt is rewritten on
    // each save.
    record["manufacturerCodeSet"] = settings.manufacturer_code_set;
    record["liveFeed"] = settings.live_feed;
    record["autoReconnect"] = settings.auto_reconnect;
    record["id"] = kSettingsId;
    record["createdAt"] = local_store::now_timestamp();
    upsert(app, std::move(record));
}

void save_device(const host::AppHandle& app, const SavedDevice& device) {
    json::Json record;
    record["name"] = device.name;
    record["deviceId"] = device.id;
    record["id"] = kDeviceId;
    record["createdAt"] = local_store::now_timestamp();
    upsert(app, std::move(record));
}

OrderedJson state_snapshot(RecordingCardManager& manager) {
    return manager.locked([&](RecordingCardManager::Guarded& guarded) {
        OrderedJson device = nullptr, battery = nullptr, memory = nullptr, recording = nullptr, transfer = nullptr;
        OrderedJson files = OrderedJson::array();
        bool connected = false;
        if (guarded.link) {
            CardSessionState& session = *guarded.link->state;
            // The session lock is taken inside the manager lock, the order that all holders keep.
            std::lock_guard session_lock(session.lock);
            device = to_json(session.device);
            if (session.battery) battery = to_json(*session.battery);
            if (session.memory) memory = to_json(*session.memory);
            if (session.recording) recording = to_json(*session.recording);
            files = to_json(session.files);
            if (session.transfer) transfer = to_json(*session.transfer);
            connected = session.connected;
        }
        std::vector<const DiscoveredDevice*> listed;
        // Every id in discovered_order must have an entry in discovered; at throws otherwise.
        for (const auto& id : guarded.discovered_order) listed.push_back(&guarded.discovered.at(id));
        // Strongest signal first. The stable sort keeps first-seen order among equal strengths,
        // and devices without a reading sort last: −40, none, −70 lists as −40, −70, none.
        std::ranges::stable_sort(listed, std::greater<>(), [](const DiscoveredDevice* d) { return d->rssi.value_or(kNoSignal); });
        OrderedJson discovered = OrderedJson::array();
        for (const auto* entry : listed) discovered.push_back(to_json(*entry));

        OrderedJson state;
        // Bluetooth counts as ready once an adapter is held.
        state["bluetoothReady"] = guarded.adapter != nullptr;
        state["bluetoothError"] = guarded.bluetooth_error ? OrderedJson(*guarded.bluetooth_error) : OrderedJson(nullptr);
        state["connected"] = connected;
        state["scanning"] = guarded.scanning;
        state["discovered"] = std::move(discovered);
        state["device"] = std::move(device);
        state["battery"] = std::move(battery);
        state["memory"] = std::move(memory);
        state["recording"] = std::move(recording);
        state["files"] = std::move(files);
        state["transfer"] = std::move(transfer);
        state["liveFeedEnabled"] = manager.live_feed().load();
        state["manufacturerCodeSet"] = guarded.settings.manufacturer_code_set;
        state["savedDevice"] = guarded.saved_device ? to_json(*guarded.saved_device) : OrderedJson(nullptr);
        return state;
    });
}

void set_live_feed(const host::AppHandle& app, RecordingCardManager& manager, bool enabled) {
    // Loads first so that the stored settings cannot later replace this change; the atomic is set
    // before the record so the audio path sees the switch at once.
    load_settings(app, manager);
    manager.live_feed().store(enabled);
    const CardSettings settings = manager.locked([&](RecordingCardManager::Guarded& guarded) {
        guarded.settings.live_feed = enabled;
        return guarded.settings;
    });
    save_settings(app, settings);
    OrderedJson event;
    event["type"] = "settings";
    event["liveFeed"] = enabled;
    emit_card_event(app, event);
}

Result<void> set_manufacturer_code(const host::AppHandle& app, RecordingCardManager& manager, std::string_view code) {
    load_settings(app, manager);
    // Surrounding white space is dropped; a code that is empty after trimming clears the stored
    // secret instead of storing one.
    const std::string trimmed(core::trim_white_space(code));
    // The code is the card's pairing secret: it goes to the credential store, the record keeps
    // only whether one is set. A store that refuses it fails the command instead of losing it.
    auto stored = trimmed.empty() ? secrets::delete_secret(manager.credentials(), kManufacturerCodeAccount)
                                  : secrets::set_secret(manager.credentials(), kManufacturerCodeAccount, trimmed);
    // On failure the settings, the record and any unmoved code stay as they were.
    if (!stored) return fail("保存厂商码失败 / could not store the manufacturer code: " + stored.error());
    const CardSettings settings = manager.locked([&](RecordingCardManager::Guarded& guarded) {
        guarded.settings.manufacturer_code_set = !trimmed.empty();
        // A newly stored or cleared code supersedes one that an earlier build left in the record.
        guarded.unmoved_code.reset();
        return guarded.settings;
    });
    save_settings(app, settings);
    OrderedJson event;
    event["type"] = "settings";
    event["manufacturerCodeSet"] = settings.manufacturer_code_set;
    emit_card_event(app, event);
    return {};
}

Result<std::string> manufacturer_code(RecordingCardManager& manager) {
    auto [set, unmoved] = manager.locked([](RecordingCardManager::Guarded& guarded) {
        return std::pair{guarded.settings.manufacturer_code_set, guarded.unmoved_code};
    });
    // With no code set, the credential store is not consulted at all.
    if (!set) return std::string();
    auto stored = secrets::get_secret(manager.credentials(), kManufacturerCodeAccount);
    // When the credential store cannot be read, a code still held in memory from an old record is
    // returned before failing.
    if (!stored) {
        if (unmoved) return *unmoved;
        return fail("读取厂商码失败 / could not read the manufacturer code: " + stored.error());
    }
    // With no entry in the store, the in-memory code is returned, or an empty code when there is
    // none.
    if (*stored) return std::move(**stored);
    return unmoved.value_or(std::string());
}

void emit_card_error(const host::AppHandle& app, const std::string& message) {
    OrderedJson error;
    error["type"] = "error";
    error["message"] = message;
    emit_card_event(app, error);
}

void emit_session_end(const host::AppHandle& app, const std::string& reason) {
    OrderedJson connection;
    connection["type"] = "connection";
    connection["connected"] = false;
    connection["reason"] = reason;
    emit_card_event(app, connection);
    // The reason goes out twice: as the connection event's reason and as an error message.
    emit_card_error(app, reason);
}

void store_transfer(CardSessionState& state, const TransferState& transfer) {
    std::lock_guard lock(state.lock);
    state.transfer = transfer;
}

void mark_disconnected(CardSessionState& state) {
    std::lock_guard lock(state.lock);
    state.connected = false;
    // Any transfer in progress is cleared together with the connected flag, so the snapshot shows
    // none after a disconnect.
    state.transfer.reset();
}

}  // namespace quarn::recording_card
