/*
 * Runs the shared PulseAudio main loop and its one query context. A caller that holds the loop
 * lock gets a connected context from context(), which connects on demand and waits in wait_until
 * until the state callback calls wake(). While any watch is registered, the context is also kept
 * connected in the background: a failed or lost connection schedules a one-second retry timer, and
 * a ready context subscribes to sink, source, server and card events. Each event is checked
 * against the remembered defaults and active ports, so only real changes reach the watch callbacks
 * through notify().
 */
#include "platform/audio_backend_pulse.h"

namespace quarn::platform::pulse {

namespace {

// A watched server that went away is looked for again this often.
constexpr pa_usec_t kReconnectDelay = 1'000'000;

template <typename PortInfo>
ActivePort active_port_of(const PortInfo* port) {
    // A device without an active port counts as an empty port name that is available. An
    // availability of unknown also counts as available, because only PA_PORT_AVAILABLE_NO marks it
    // unplugged.
    if (!port) return {};
    return {port->name ? port->name : "", port->available != PA_PORT_AVAILABLE_NO};
}

}  // namespace

Result<void> begin_connect(pa_mainloop_api* api, const std::string& client_name, pa_context*& context,
                           pa_context_notify_cb_t on_state, void* userdata) {
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, client_name.c_str());
    context = pa_context_new_with_proplist(api, client_name.c_str(), properties);
    pa_proplist_free(properties);
    // On this path the context is null, so the caller has nothing to drop.
    if (!context) return fail(pa_strerror(PA_ERR_INTERNAL));
    pa_context_set_state_callback(context, on_state, userdata);
    // Never start a server of our own: a missing server is an answer, not a job.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail(pa_strerror(pa_context_errno(context)));
    return {};
}

bool PortTracker::update(DeviceKind kind, std::uint32_t index, ActivePort port) {
    // A first sighting is only recorded. For example, sink 3 first seen on port "speaker" returns
    // false, and a later report of "headphones" for it returns true.
    auto [entry, added] = m_ports.try_emplace({kind, index}, port);
    if (added || entry->second == port) return false;
    entry->second = std::move(port);
    return true;
}

void PortTracker::forget(DeviceKind kind, std::uint32_t index) { m_ports.erase({kind, index}); }

Core::Core(std::string client_name) : m_client_name(std::move(client_name)) {
    m_loop = pa_threaded_mainloop_new();
    // When the loop cannot be created or started, m_loop stays null and usable() reports false.
    if (!m_loop) return;
    pa_threaded_mainloop_set_name(m_loop, "quarn-pulse");
    if (pa_threaded_mainloop_start(m_loop) < 0) {
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
    }
}

Core::~Core() {
    if (!m_loop) return;
    {
        // The retry timer and the context are freed under the loop lock, so that no callback of
        // theirs runs while they are being freed.
        LoopLock lock(m_loop);
        if (m_retry) {
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
            api->time_free(m_retry);
            m_retry = nullptr;
        }
        drop_context();
    }
    // The loop is stopped only after the lock is released, since stopping joins the loop thread.
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

std::string Core::context_error() const {
    return pa_strerror(m_context ? pa_context_errno(m_context) : PA_ERR_CONNECTIONTERMINATED);
}

void Core::drop_context() {
    if (!m_context) return;
    // The callbacks are cleared before disconnecting, so the disconnect's state change does not
    // reach on_context_state and schedule a retry.
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
    // The flags are reset so that the next context subscribes again and quietly relearns the
    // defaults and ports, without reporting them as changes.
    m_was_ready = false;
    m_subscribed = false;
    m_defaults_known = false;
    m_ports.clear();
}

Result<pa_context*> Core::context(LoopLock& lock, Deadline deadline) {
    if (!m_loop) return fail(pa_strerror(PA_ERR_INTERNAL));
    // Waiting on the loop's own thread would block the thread that must deliver the state changes.
    if (pa_threaded_mainloop_in_thread(m_loop)) return fail(pa_strerror(PA_ERR_BADSTATE));
    if (m_context) {
        auto state = pa_context_get_state(m_context);
        if (state == PA_CONTEXT_READY) return m_context;
        // A failed or terminated context cannot recover, so it is dropped and a new one is started
        // below.
        if (!PA_CONTEXT_IS_GOOD(state)) drop_context();
    }
    if (!m_context) {
        if (auto started = begin_connect(pa_threaded_mainloop_get_api(m_loop), m_client_name, m_context, &Core::on_context_state, this); !started) {
            drop_context();
            return fail(std::move(started).error());
        }
    }
    bool settled = wait_until(
        lock, [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)) || pa_context_get_state(m_context) == PA_CONTEXT_READY; },
        deadline);
    // On a timeout or a failed connection the context is dropped, and watchers still get a
    // background retry.
    if (!settled || pa_context_get_state(m_context) != PA_CONTEXT_READY) {
        std::string error = settled ? context_error() : pa_strerror(PA_ERR_TIMEOUT);
        drop_context();
        if (watched()) retry_later();
        return fail(error);
    }
    return m_context;
}

void Core::connect_in_background() {
    if (m_context) return;
    // Nothing waits for this connection; on_context_state carries it on, and a failure to start it
    // is retried a second later.
    if (!begin_connect(pa_threaded_mainloop_get_api(m_loop), m_client_name, m_context, &Core::on_context_state, this)) {
        drop_context();
        retry_later();
    }
}

bool Core::wait_until(LoopLock&, const std::function<bool()>& done, Deadline deadline) {
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::uint64_t seen;
        {
            std::lock_guard guard(m_wake_mutex);
            // The wake count is read before the loop lock is released. A wake() that comes between
            // the unlock and the wait still changes the count, so it is not lost.
            seen = m_wakes;
        }
        pa_threaded_mainloop_unlock(m_loop);
        {
            std::unique_lock guard(m_wake_mutex);
            // The wait ends at the deadline even without a wake. The loop then checks the clock
            // and returns false.
            m_wake.wait_until(guard, deadline, [&] { return m_wakes != seen; });
        }
        pa_threaded_mainloop_lock(m_loop);
    }
    return true;
}

void Core::wake() {
    {
        std::lock_guard guard(m_wake_mutex);
        ++m_wakes;
    }
    m_wake.notify_all();
}

void Core::on_context_state(pa_context* context, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        core->m_was_ready = true;
        // Subscribing only once per context keeps the event callbacks from being registered twice.
        if (core->watched() && !core->m_subscribed) core->subscribe(context);
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        // m_was_ready ensures that only the loss of a connection that had been ready is reported,
        // not a failed first attempt.
        if (core->m_was_ready) {
            core->m_was_ready = false;
            core->notify(DeviceChange::devices);
        }
        // The timer drops this context and connects again while someone watches.
        if (core->watched()) core->retry_later();
    }
    // Each state change wakes wait_until in context(), which checks the state itself.
    core->wake();
}

void Core::retry_later() {
    // At most one retry timer is pending at a time, firing kReconnectDelay (one second) from now.
    if (m_retry) return;
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, kReconnectDelay);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    m_retry = api->time_new(api, &when, &Core::on_retry, this);
}

void Core::on_retry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    // The timer fires once, so it is freed here and a later failure can schedule a new one.
    api->time_free(event);
    core->m_retry = nullptr;
    if (core->m_context && !PA_CONTEXT_IS_GOOD(pa_context_get_state(core->m_context))) core->drop_context();
    // Once the last watch is gone, reconnecting stops, and queries connect on demand instead.
    if (core->watched()) core->connect_in_background();
}

bool Core::watched() {
    std::lock_guard guard(m_watch_mutex);
    return !m_watches.empty();
}

DeviceWatch Core::add_watch(DeviceChangeCallback callback) {
    std::uint64_t id;
    {
        // The watch is registered before the loop is touched, so a state callback that becomes
        // ready meanwhile already sees someone watching and subscribes.
        std::lock_guard guard(m_watch_mutex);
        id = m_next_watch++;
        m_watches.emplace(id, std::move(callback));
    }
    if (m_loop) {
        LoopLock lock(m_loop);
        if (!m_context) {
            connect_in_background();
        } else if (pa_context_get_state(m_context) == PA_CONTEXT_READY && !m_subscribed) {
            subscribe(m_context);
        }
    }
    std::weak_ptr<Core> weak = weak_from_this();
    // The cancel function holds only a weak reference. A watch that outlives the Core does
    // nothing, and cancelling does not end the subscription or the connection.
    return DeviceWatch([weak, id] {
        if (auto core = weak.lock()) {
            std::lock_guard guard(core->m_watch_mutex);
            core->m_watches.erase(id);
        }
    });
}

void Core::subscribe(pa_context* context) {
    m_subscribed = true;
    pa_context_set_subscribe_callback(context, &Core::on_subscription, this);
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_CARD);
    // Each operation is released at once, and its result arrives only through the callbacks.
    if (auto* op = pa_context_subscribe(context, mask, nullptr, nullptr)) pa_operation_unref(op);
    // Learn the current defaults and ports, so that later changes can be told apart from them.
    if (auto* op = pa_context_get_server_info(context, &Core::on_server_info, this)) pa_operation_unref(op);
    if (auto* op = pa_context_get_sink_info_list(context, &Core::on_sink_port, this)) pa_operation_unref(op);
    if (auto* op = pa_context_get_source_info_list(context, &Core::on_source_port, this)) pa_operation_unref(op);
}

void Core::notify(DeviceChange change) {
    std::lock_guard guard(m_watch_mutex);
    // The callbacks run with m_watch_mutex held on the loop thread, which is why they must not
    // call back into the backend.
    for (auto& [id, callback] : m_watches) callback(change);
}

void Core::track_port(DeviceKind kind, std::uint32_t index, ActivePort port) {
    if (m_ports.update(kind, index, std::move(port))) notify(DeviceChange::devices);
}

void Core::on_sink_port(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    if (eol == 0 && info) static_cast<Core*>(userdata)->track_port(DeviceKind::sink, info->index, active_port_of(info->active_port));
}

void Core::on_source_port(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    if (eol == 0 && info)
        static_cast<Core*>(userdata)->track_port(DeviceKind::source, info->index, active_port_of(info->active_port));
}

void Core::on_subscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    auto unref = [](pa_operation* op) {
        if (op) pa_operation_unref(op);
    };
    switch (facility) {
        case PA_SUBSCRIPTION_EVENT_SERVER:
            unref(pa_context_get_server_info(context, &Core::on_server_info, core));
            return;
        case PA_SUBSCRIPTION_EVENT_SINK:
        case PA_SUBSCRIPTION_EVENT_SOURCE: {
            const bool sink = facility == PA_SUBSCRIPTION_EVENT_SINK;
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
                // A removed device's port is forgotten, so that a new device reusing its index
                // counts as a first sighting.
                core->m_ports.forget(sink ? DeviceKind::sink : DeviceKind::source, index);
                core->notify(DeviceChange::devices);
                return;
            }
            // A new device is reported at once. The port query then only records it, because a
            // first sighting is no change.
            if (kind == PA_SUBSCRIPTION_EVENT_NEW) core->notify(DeviceChange::devices);
            // Volume and idle changes come as changes too: only a new port or plug state counts.
            unref(sink ? pa_context_get_sink_info_by_index(context, index, &Core::on_sink_port, core)
                       : pa_context_get_source_info_by_index(context, index, &Core::on_source_port, core));
            return;
        }
        case PA_SUBSCRIPTION_EVENT_CARD:
            // A card reports its ports' plug state; the devices on it show which port is active.
            unref(pa_context_get_sink_info_list(context, &Core::on_sink_port, core));
            unref(pa_context_get_source_info_list(context, &Core::on_source_port, core));
            return;
        default: return;
    }
}

void Core::on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    if (!info) return;
    // A null name counts as empty. For example, an unset default sink followed by one that is set
    // is a change.
    ServerDefaults now{info->default_sink_name ? info->default_sink_name : "",
                       info->default_source_name ? info->default_source_name : ""};
    bool changed = now.sink != core->m_known_defaults.sink || now.source != core->m_known_defaults.source;
    bool first = !core->m_defaults_known;
    core->m_known_defaults = std::move(now);
    core->m_defaults_known = true;
    // The first answer after subscribing only records the defaults; a change is reported only
    // against them.
    if (changed && !first) core->notify(DeviceChange::default_device);
}

}  // namespace quarn::platform::pulse
