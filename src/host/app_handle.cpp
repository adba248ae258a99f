/*
 * AppHandle is a copyable handle over a shared Core. The Core holds the app options, managed
 * objects keyed by type name, event listeners, and the window and run event handlers, with each
 * group under its own mutex. An emitted event goes to the windows through the WindowHost as JSON
 * text, then to in-process listeners. Exit takes two steps: exit or request_exit posts a task to
 * the window host's loop, where the run event handler may prevent it before the loop stops. When
 * the last window is destroyed, an exit is requested.
 */
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "host/host.h"
#include "platform/paths.h"

namespace quarn::host {

// Window hosts share this text, so every missing-label error reads the same.
std::string window_not_found_text(std::string_view label) { return fmt::format("window not found: {}", label); }

struct AppHandle::Core {
    AppOptions options;

    mutable std::mutex states_mutex;
    // std::less<> lets find take a string_view without building a string.
    std::map<std::string, ManagedObject, std::less<>> states;

    mutable std::mutex listeners_mutex;
    std::map<ListenerId, std::pair<std::string, EventListener>> listeners;
    // Ids count up from 1, so removing a listener does not free its id for reuse.
    ListenerId next_listener = 1;

    mutable std::mutex handlers_mutex;
    RunEventHandler run_event_handler;
    WindowEventHandler window_event_handler;

    void notify_listeners(const EmittedEvent& emitted) const {
        std::vector<EventListener> matching;
        {
            std::lock_guard lock(listeners_mutex);
            for (const auto& [id, entry] : listeners) {
                // A listener registered with an empty event name hears every event.
                if (entry.first.empty() || entry.first == emitted.event) matching.push_back(entry.second);
            }
        }
        // Called outside the lock so that a listener may listen or unlisten.
        for (const auto& listener : matching) listener(emitted);
    }
};

AppHandle::AppHandle(AppOptions options) : m_core(std::make_shared<Core>()) {
    m_core->options = std::move(options);
    // The window host outlives no handle, so a weak reference keeps the two from owning each other.
    std::weak_ptr<Core> weak = m_core;
    m_core->options.windows->set_window_event_handler([weak](const WindowEvent& event) {
        auto core = weak.lock();
        if (!core) return false;
        WindowEventHandler handler;
        {
            std::lock_guard lock(core->handlers_mutex);
            handler = core->window_event_handler;
        }
        // The app's own window event handler decides whether to keep the window; with none set,
        // the answer is false.
        bool keep = handler ? handler(event) : false;
        // An exit is requested once a destroyed event leaves no window labels, and the run event
        // handler can still prevent that exit.
        if (event.kind == WindowEventKind::destroyed && core->options.windows->window_labels().empty()) {
            // A temporary handle is built over the locked core because request_exit is a member of
            // AppHandle.
            AppHandle app(core);
            app.request_exit();
        }
        return keep;
    });
}

AppHandle::AppHandle(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

const platform::Paths& AppHandle::paths() const { return *m_core->options.paths; }
core::Runtime& AppHandle::runtime() const { return *m_core->options.runtime; }
WindowHost& AppHandle::windows() const { return *m_core->options.windows; }

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    if (!windows().has_window(label)) return std::nullopt;
    return Window(windows(), std::string(label));
}

bool AppHandle::manage(std::string_view type_name, std::type_index type, std::shared_ptr<void> object) const {
    std::lock_guard lock(m_core->states_mutex);
    // try_emplace keeps the first object stored under a name: a second manage with the same type
    // name returns false and leaves the first in place.
    return m_core->states.try_emplace(std::string(type_name), ManagedObject{type, std::move(object)}).second;
}

std::optional<AppHandle::ManagedObject> AppHandle::managed(std::string_view type_name) const {
    std::lock_guard lock(m_core->states_mutex);
    auto found = m_core->states.find(type_name);
    if (found == m_core->states.end()) return std::nullopt;
    return found->second;
}

void AppHandle::emit(std::string_view event, const Json& payload) const {
    // The payload is turned into text once, and the same text goes to every window.
    std::string text = to_json_text_lossy(payload);
    for (const auto& label : windows().window_labels()) windows().emit(label, event, text);
    // Listeners hear the event with no target label, after the windows have been sent it.
    m_core->notify_listeners({std::string(event), std::nullopt, payload});
}

void AppHandle::emit_to(std::string_view label, std::string_view event, const Json& payload) const {
    // Listeners are told even when the label names no window.
    if (windows().has_window(label)) windows().emit(label, event, to_json_text_lossy(payload));
    m_core->notify_listeners({std::string(event), std::string(label), payload});
}

ListenerId AppHandle::listen(std::string_view event, EventListener listener) const {
    std::lock_guard lock(m_core->listeners_mutex);
    ListenerId id = m_core->next_listener++;
    m_core->listeners.emplace(id, std::make_pair(std::string(event), std::move(listener)));
    return id;
}

void AppHandle::unlisten(ListenerId id) const {
    std::lock_guard lock(m_core->listeners_mutex);
    m_core->listeners.erase(id);
}

Channel AppHandle::channel(std::string_view window_label, std::uint32_t id) const {
    return Channel(*this, std::string(window_label), id);
}

void AppHandle::run_after(std::chrono::steady_clock::duration delay, std::function<void(const AppHandle&)> task,
                          std::source_location where) const {
    runtime().schedule_after(
        delay,
        [weak = std::weak_ptr<Core>(m_core), task = std::move(task)] {
            // If the core has been freed by the time the delay ends, the task does not run.
            if (auto core = weak.lock()) task(AppHandle(std::move(core)));
        },
        where);
}

void AppHandle::set_window_event_handler(WindowEventHandler handler) const {
    std::lock_guard lock(m_core->handlers_mutex);
    m_core->window_event_handler = std::move(handler);
}

void AppHandle::set_run_event_handler(RunEventHandler handler) const {
    std::lock_guard lock(m_core->handlers_mutex);
    m_core->run_event_handler = std::move(handler);
}

RunEventHandler AppHandle::run_event_handler() const {
    std::lock_guard lock(m_core->handlers_mutex);
    return m_core->run_event_handler;
}

void AppHandle::post_exit_request(std::optional<int> code) const {
    // The request is posted, so the handler and the stop run as a task on the window host's loop.
    windows().post([app = *this, code] {
        RunEvent event(RunEvent::Kind::exit_requested, code);
        if (auto handler = app.run_event_handler()) handler(app, event);
        // With no code, as from request_exit, the loop stops with 0.
        if (!event.prevented()) app.windows().stop_event_loop(code.value_or(0));
    });
}

void AppHandle::exit(int code) const { post_exit_request(code); }
void AppHandle::request_exit() const { post_exit_request(std::nullopt); }

int AppHandle::run() const {
    // This blocks until stop_event_loop. The exit event then carries the loop's code, and run
    // returns that code whatever the handler does.
    int code = windows().run_event_loop();
    RunEvent exit_event(RunEvent::Kind::exit, code);
    if (auto handler = run_event_handler()) handler(*this, exit_event);
    return code;
}

}  // namespace quarn::host
