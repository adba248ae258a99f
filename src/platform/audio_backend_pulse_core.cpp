#include "platform/audio_backend_pulse.h"

namespace quarn::platform::pulse {

Core::Core(std::string client_name) : m_client_name(std::move(client_name)) {
    m_loop = pa_threaded_mainloop_new();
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
        LoopLock lock(m_loop);
        drop_context();
    }
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

std::string Core::context_error() const {
    return pa_strerror(m_context ? pa_context_errno(m_context) : PA_ERR_CONNECTIONTERMINATED);
}

void Core::drop_context() {
    if (!m_context) return;
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
    m_subscribed = false;
    m_defaults_known = false;
}

Result<pa_context*> Core::context(LoopLock& lock) {
    if (!m_loop) return fail(pa_strerror(PA_ERR_INTERNAL));
    if (pa_threaded_mainloop_in_thread(m_loop)) return fail(pa_strerror(PA_ERR_BADSTATE));
    if (m_context) {
        auto state = pa_context_get_state(m_context);
        if (state == PA_CONTEXT_READY) return m_context;
        if (!PA_CONTEXT_IS_GOOD(state)) drop_context();
    }
    if (!m_context) {
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, m_client_name.c_str());
        m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), m_client_name.c_str(), properties);
        pa_proplist_free(properties);
        if (!m_context) return fail(pa_strerror(PA_ERR_INTERNAL));
        pa_context_set_state_callback(m_context, &Core::on_context_state, this);
        // Never start a server of our own: a missing server is an answer, not a job.
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            std::string error = context_error();
            drop_context();
            return fail(error);
        }
    }
    bool settled = wait_until(
        lock, [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)) || pa_context_get_state(m_context) == PA_CONTEXT_READY; },
        std::chrono::steady_clock::now() + kCallLimit);
    if (!settled || pa_context_get_state(m_context) != PA_CONTEXT_READY) {
        std::string error = settled ? context_error() : pa_strerror(PA_ERR_TIMEOUT);
        drop_context();
        return fail(error);
    }
    m_was_ready = true;
    bool watched;
    {
        std::lock_guard guard(m_watch_mutex);
        watched = !m_watches.empty();
    }
    if (watched) subscribe(m_context);
    return m_context;
}

bool Core::wait_until(LoopLock&, const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::uint64_t seen;
        {
            std::lock_guard guard(m_wake_mutex);
            seen = m_wakes;
        }
        pa_threaded_mainloop_unlock(m_loop);
        {
            std::unique_lock guard(m_wake_mutex);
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
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && core->m_was_ready) {
        core->m_was_ready = false;
        core->notify(DeviceChange::devices);
    }
    core->wake();
}

DeviceWatch Core::add_watch(DeviceChangeCallback callback) {
    std::uint64_t id;
    {
        std::lock_guard guard(m_watch_mutex);
        id = m_next_watch++;
        m_watches.emplace(id, std::move(callback));
    }
    if (m_loop) {
        LoopLock lock(m_loop);
        // Without a server now, the subscription follows the next successful connection.
        if (auto context = this->context(lock); context && !m_subscribed) subscribe(*context);
    }
    std::weak_ptr<Core> weak = weak_from_this();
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
                                                    PA_SUBSCRIPTION_MASK_SERVER);
    if (auto* op = pa_context_subscribe(context, mask, nullptr, nullptr)) pa_operation_unref(op);
    // Learn the current defaults so that a later server change can be told apart from them.
    if (auto* op = pa_context_get_server_info(context, &Core::on_server_info, this)) pa_operation_unref(op);
}

void Core::notify(DeviceChange change) {
    std::lock_guard guard(m_watch_mutex);
    for (auto& [id, callback] : m_watches) callback(change);
}

void Core::on_subscription(pa_context* context, pa_subscription_event_type_t type, uint32_t, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        if (auto* op = pa_context_get_server_info(context, &Core::on_server_info, core)) pa_operation_unref(op);
        return;
    }
    // Property and state changes (volume, idle, suspended) are not changes of the device set.
    if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE) core->notify(DeviceChange::devices);
}

void Core::on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    if (!info) return;
    ServerDefaults now{info->default_sink_name ? info->default_sink_name : "",
                       info->default_source_name ? info->default_source_name : ""};
    bool changed = now.sink != core->m_known_defaults.sink || now.source != core->m_known_defaults.source;
    bool first = !core->m_defaults_known;
    core->m_known_defaults = std::move(now);
    core->m_defaults_known = true;
    if (changed && !first) core->notify(DeviceChange::default_device);
}

}  // namespace quarn::platform::pulse
