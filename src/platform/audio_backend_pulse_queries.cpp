/*
 * Answers sound-server introspection queries for a Core, with the caller holding its LoopLock.
 * Each query builds a small collector on the stack, starts a pa_context operation whose static
 * callback fills the collector and wakes the core, and then finish waits on the lock until the
 * collector is done, the operation stops running or the deadline passes. list gathers converted
 * items across the per-item callbacks, and single keeps the first item for lookups by name.
 * device_tables starts three operations before waiting on any of them.
 */
#include <charconv>

#include "platform/audio_backend_pulse.h"

namespace quarn::platform::pulse {
namespace {

// Null strings from the server become empty strings.
std::string text_of(const char* text) { return text ? text : ""; }

// Every port of the device reports itself unplugged.
template <typename Info>
bool unplugged(const Info& info) {
    // Only the active port is checked; a device with no active port counts as plugged in.
    return info.active_port && info.active_port->available == PA_PORT_AVAILABLE_NO;
}

SourceEntry source_entry(const pa_source_info& info) {
    // is_monitor is true when monitor_of_sink is a valid index, that is, when the source records a
    // sink's output.
    return {text_of(info.name), text_of(info.description), info.monitor_of_sink != PA_INVALID_INDEX, unplugged(info),
            info.channel_map};
}

SinkEntry sink_entry(const pa_sink_info& info) {
    return {text_of(info.name), text_of(info.description), text_of(info.monitor_source_name), unplugged(info)};
}

// The owning process of a stream, from the property the client library sets.
std::optional<std::uint32_t> process_id(const pa_proplist* properties) {
    const char* text = properties ? pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (!text) return std::nullopt;
    std::uint32_t pid = 0;
    std::string_view view(text);
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), pid);
    // Partial parses, overflow and zero are rejected: "123x", "0" and "4294967296" all give no
    // pid.
    if (error != std::errc() || end != view.data() + view.size() || pid == 0) return std::nullopt;
    return pid;
}

std::optional<AudioSession> playing_session(const pa_sink_input_info& info) {
    auto pid = process_id(info.proplist);
    // Corked streams and those without a pid become empty entries, which running_sessions drops.
    if (info.corked || !pid) return std::nullopt;
    return AudioSession{*pid, AudioFlow::render};
}

std::optional<AudioSession> recording_session(const pa_source_output_info& info) {
    auto pid = process_id(info.proplist);
    if (info.corked || !pid) return std::nullopt;
    return AudioSession{*pid, AudioFlow::capture};
}

template <typename Info, typename Item>
struct ListQuery {
    Core* core;
    Item (*convert)(const Info&);
    std::vector<Item> items;
    bool done = false;
    bool failed = false;

    // eol 0 delivers one item, eol > 0 ends the list, and eol < 0 ends it as a failure; both
    // endings wake the waiter.
    static void on_item(pa_context*, const Info* info, int eol, void* userdata) {
        auto* query = static_cast<ListQuery*>(userdata);
        if (eol < 0) query->failed = true;
        if (eol != 0) {
            query->done = true;
            query->core->wake();
        } else if (info) {
            query->items.push_back(query->convert(*info));
        }
    }
};

// Waits for an introspection operation; a lost connection cancels it without a callback.
Result<void> finish(Core& core, LoopLock& lock, pa_operation* op, const bool& done, Deadline deadline) {
    // A null operation means the request could not be issued.
    if (!op) return fail(core.context_error());
    bool finished = core.wait_until(
        lock, [&] { return done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline);
    // Cancelled on timeout so the callback cannot later write into a collector on a stack frame
    // that has returned.
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!finished) return fail(pa_strerror(PA_ERR_TIMEOUT));
    if (!done) return fail(core.context_error());
    return {};
}

template <typename Info, typename Item, typename Start>
Result<std::vector<Item>> list(Core& core, LoopLock& lock, Item (*convert)(const Info&), Start start, Deadline deadline) {
    pa_context* context = TRY(core.context(lock, deadline));
    ListQuery<Info, Item> query{&core, convert, {}};
    TRY(finish(core, lock, start(context, &ListQuery<Info, Item>::on_item, &query), query.done, deadline));
    // A failure still sets done, so it is only seen here after finish succeeds.
    if (query.failed) return fail(core.context_error());
    return std::move(query.items);
}

struct ServerQuery {
    Core* core;
    ServerDefaults defaults;
    bool done = false;
    static void on_info(pa_context*, const pa_server_info* info, void* userdata) {
        auto* query = static_cast<ServerQuery*>(userdata);
        // A null info leaves the defaults empty but still ends the wait.
        if (info) query->defaults = {text_of(info->default_sink_name), text_of(info->default_source_name)};
        query->done = true;
        query->core->wake();
    }
};

template <typename Item>
Result<Item> single(Result<std::vector<Item>> items) {
    if (!items) return fail(std::move(items).error());
    // A lookup by name that returns no rows fails with PA_ERR_NOENTITY.
    if (items->empty()) return fail(pa_strerror(PA_ERR_NOENTITY));
    return std::move(items->front());
}

}  // namespace

Result<ServerDefaults> Core::server_defaults(LoopLock& lock, Deadline deadline) {
    pa_context* context = TRY(this->context(lock, deadline));
    ServerQuery query{this, {}};
    TRY(finish(*this, lock, pa_context_get_server_info(context, &ServerQuery::on_info, &query), query.done, deadline));
    return query.defaults;
}

Result<SourceEntry> Core::source_by_name(LoopLock& lock, const std::string& name, Deadline deadline) {
    return single(list(
        *this, lock, &source_entry,
        [&](pa_context* c, auto callback, void* userdata) { return pa_context_get_source_info_by_name(c, name.c_str(), callback, userdata); },
        deadline));
}

Result<SinkEntry> Core::sink_by_name(LoopLock& lock, const std::string& name, Deadline deadline) {
    return single(list(
        *this, lock, &sink_entry,
        [&](pa_context* c, auto callback, void* userdata) { return pa_context_get_sink_info_by_name(c, name.c_str(), callback, userdata); },
        deadline));
}

Result<DeviceTables> Core::device_tables(LoopLock& lock, Deadline deadline) {
    pa_context* context = TRY(this->context(lock, deadline));
    // All three asked at once, so a listing costs one round trip and one deadline.
    ServerQuery server{this, {}};
    ListQuery<pa_source_info, SourceEntry> sources{this, &source_entry, {}};
    ListQuery<pa_sink_info, SinkEntry> sinks{this, &sink_entry, {}};
    pa_operation* server_op = pa_context_get_server_info(context, &ServerQuery::on_info, &server);
    pa_operation* sources_op = pa_context_get_source_info_list(context, &decltype(sources)::on_item, &sources);
    pa_operation* sinks_op = pa_context_get_sink_info_list(context, &decltype(sinks)::on_item, &sinks);
    // Each finish shares one deadline, and all three run before any error is returned, so no
    // operation is left running against these stack collectors.
    auto server_done = finish(*this, lock, server_op, server.done, deadline);
    auto sources_done = finish(*this, lock, sources_op, sources.done, deadline);
    auto sinks_done = finish(*this, lock, sinks_op, sinks.done, deadline);
    TRY(server_done);
    TRY(sources_done);
    TRY(sinks_done);
    if (sources.failed || sinks.failed) return fail(context_error());
    return DeviceTables{std::move(server.defaults), std::move(sources.items), std::move(sinks.items)};
}

// Playback and recording are listed one after the other, playback first; a process doing both
// appears twice.
Result<std::vector<AudioSession>> Core::running_sessions(LoopLock& lock, Deadline deadline) {
    auto playing = TRY(list(
        *this, lock, &playing_session,
        [](pa_context* c, auto callback, void* userdata) { return pa_context_get_sink_input_info_list(c, callback, userdata); },
        deadline));
    auto recording = TRY(list(
        *this, lock, &recording_session,
        [](pa_context* c, auto callback, void* userdata) { return pa_context_get_source_output_info_list(c, callback, userdata); },
        deadline));
    std::vector<AudioSession> sessions;
    for (auto* part : {&playing, &recording})
        for (auto& session : *part)
            if (session) sessions.push_back(*session);
    return sessions;
}

}  // namespace quarn::platform::pulse
