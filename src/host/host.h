#pragma once
// The host layer: the application handle that commands and services receive (paths, managed
// state, events, channels, windows, exit) and the WindowHost interface that a backend implements.
// The headless backend keeps windows as state (host/headless_window_host.h); the GTK backend fits
// the same interface. No GTK or Asio here: this header is included everywhere.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace quarn::core {
class Runtime;
}
namespace quarn::platform {
class Paths;
}

namespace quarn::host {

// What the host sends out (event payloads, channel messages, command answers): members keep the
// order in which they were set, so a payload built in the order its contract lists is written in
// that order. (Values read from outside are `json::Json`, whose keys are sorted.)
using Json = nlohmann::ordered_json;

struct LogicalSize {
    double width = 0;
    double height = 0;
};
struct LogicalPosition {
    double x = 0;
    double y = 0;
};
struct PhysicalSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};
struct PhysicalRect {
    PhysicalPosition position;
    PhysicalSize size;
};
// The primary monitor: its work area (without panels) in physical pixels and its scale factor.
struct MonitorInfo {
    PhysicalRect work_area;
    double scale = 1.0;
};

// What a backend needs to build one window.
struct WindowSpec {
    std::string label{};
    std::string url = "index.html";  // a path inside the embedded front end, or an absolute URL
    std::string title = "Quarn";
    LogicalSize size{800, 600};
    std::optional<LogicalSize> min_size{};
    bool visible = true;
    bool resizable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focus = true;          // takes the focus when shown
    bool focusable = true;      // can take the focus at all
    bool closable = true;       // offers a close button
    bool shadow = true;         // casts a shadow (where the desktop draws one for the window)
    // Off: a file dropped on the window is refused; its page never navigates to it or opens it.
    bool drag_drop_enabled = true;
};

// page_loaded: the window's page finished loading (backends with web views report it).
enum class WindowEventKind { close_requested, destroyed, focused, unfocused, minimized, page_loaded };

struct WindowEvent {
    std::string label;
    WindowEventKind kind = WindowEventKind::focused;
};

// Answers a window event; returning true from a close_requested event keeps the window.
using WindowEventHandler = std::function<bool(const WindowEvent&)>;

// The windowing backend. Every call may come from any thread; backends carry it to their main
// loop as they need. Calls on a label that names no window fail with "window not found: <label>".
class WindowHost {
public:
    virtual ~WindowHost() = default;

    virtual Result<void> create_window(const WindowSpec& spec) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;

    virtual Result<void> show(std::string_view label) = 0;
    virtual Result<void> hide(std::string_view label) = 0;
    virtual Result<void> set_focus(std::string_view label) = 0;
    virtual Result<void> minimize(std::string_view label) = 0;
    virtual Result<void> unminimize(std::string_view label) = 0;
    virtual Result<bool> is_minimized(std::string_view label) const = 0;
    virtual Result<bool> is_visible(std::string_view label) const = 0;
    virtual Result<void> center(std::string_view label) = 0;
    virtual Result<void> set_title(std::string_view label, std::string_view title) = 0;
    virtual Result<void> set_size(std::string_view label, LogicalSize size) = 0;
    virtual Result<void> set_min_size(std::string_view label, std::optional<LogicalSize> size) = 0;
    virtual Result<void> set_position(std::string_view label, LogicalPosition position) = 0;
    virtual Result<void> set_always_on_top(std::string_view label, bool on_top) = 0;
    virtual Result<PhysicalPosition> outer_position(std::string_view label) const = 0;
    virtual Result<PhysicalSize> outer_size(std::string_view label) const = 0;
    // The size of the window's content, without frame or title bar.
    virtual Result<PhysicalSize> inner_size(std::string_view label) const = 0;
    virtual Result<double> scale_factor(std::string_view label) const = 0;
    // The work area of the monitor that holds the window.
    virtual Result<PhysicalRect> work_area(std::string_view label) const = 0;
    // Fails when the display has no primary monitor to name.
    virtual Result<MonitorInfo> primary_monitor() const = 0;
    // Asks the window to close; the window-event handler may keep it.
    virtual Result<void> close(std::string_view label) = 0;
    // Destroys the window without asking.
    virtual Result<void> destroy(std::string_view label) = 0;

    // Delivers an event (payload already JSON text) to the window's pages.
    virtual void emit(std::string_view label, std::string_view event, const std::string& payload_json) = 0;
    // Delivers the index-th message of a channel to the window that owns it.
    virtual void send_channel_message(std::string_view label, std::uint32_t channel_id, std::uint64_t index,
                                      const std::string& message_json) = 0;

    virtual void set_window_event_handler(WindowEventHandler handler) = 0;

    // The main loop: post() runs work on the main thread in order; run_event_loop() serves it
    // until stop_event_loop() and returns the code given there.
    virtual void post(std::function<void()> work) = 0;
    virtual int run_event_loop() = 0;
    virtual void stop_event_loop(int code) = 0;
    virtual bool on_main_thread() const = 0;
};

std::string window_not_found_text(std::string_view label);

// JSON text of a value, compact; fails with the converter's text (for example on invalid UTF-8).
// A binary value (Json::binary) is written as the array of its bytes, numbers 0 to 255, straight
// from the bytes: how answers and channel messages carry tens of MiB without a node per byte.
Result<std::string> to_json_text(const Json& value);
// The same, with invalid UTF-8 replaced, for texts that must go out whatever they hold.
std::string to_json_text_lossy(const Json& value);
// Appends bytes as a JSON array of numbers ("[1,2,255]").
void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

// Something emitted by the host: broadcast when target is empty, else to that window alone.
struct EmittedEvent {
    std::string event;
    std::optional<std::string> target;
    const Json& payload;
};
using EventListener = std::function<void(const EmittedEvent&)>;
using ListenerId = std::uint64_t;

// Run events reach the run-event handler on the main thread.
class RunEvent {
public:
    enum class Kind { exit_requested, exit };
    RunEvent(Kind kind, std::optional<int> code) : m_kind(kind), m_code(code) {}
    Kind kind() const { return m_kind; }
    // The requested exit code; none when the exit comes from the last window going away.
    std::optional<int> code() const { return m_code; }
    void prevent_exit() { m_prevented = true; }
    bool prevented() const { return m_prevented; }

private:
    Kind m_kind;
    std::optional<int> m_code;
    bool m_prevented = false;
};

class AppHandle;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;

// A channel that the front end created for one call; messages reach it in the order sent.
class Channel {
public:
    // The argument form the front end passes: "__CHANNEL__:<id>".
    static std::optional<std::uint32_t> parse_reference(std::string_view text);

    Channel(const AppHandle& app, std::string window_label, std::uint32_t id);
    std::uint32_t id() const;
    const std::string& window_label() const;
    // Fails when the channel's window is gone, or with the converter's text when the message
    // cannot be written as JSON.
    Result<void> send(const Json& message) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// A window found by label; the calls go to the window host.
class Window {
public:
    Window(WindowHost& host, std::string label) : m_host(&host), m_label(std::move(label)) {}
    const std::string& label() const { return m_label; }
    Result<void> show() const { return m_host->show(m_label); }
    Result<void> hide() const { return m_host->hide(m_label); }
    Result<void> set_focus() const { return m_host->set_focus(m_label); }
    Result<void> unminimize() const { return m_host->unminimize(m_label); }
    Result<bool> is_minimized() const { return m_host->is_minimized(m_label); }
    Result<bool> is_visible() const { return m_host->is_visible(m_label); }

private:
    WindowHost* m_host;
    std::string m_label;
};

struct AppOptions {
    std::shared_ptr<platform::Paths> paths;
    std::shared_ptr<WindowHost> windows;
    std::shared_ptr<core::Runtime> runtime;
};

// The application handle: cheap to copy, every copy names the same application.
class AppHandle {
public:
    explicit AppHandle(AppOptions options);

    const platform::Paths& paths() const;
    core::Runtime& runtime() const;
    WindowHost& windows() const;
    std::optional<Window> get_window(std::string_view label) const;

    // Managed state, one object per type, registered under the type's name. A second object of
    // the same name is refused (false) and the first one stays.
    bool manage(std::string_view type_name, std::type_index type, std::shared_ptr<void> object) const;
    // The object of that name and its dynamic type, or none when nothing is managed under it.
    struct ManagedObject {
        std::type_index type;
        std::shared_ptr<void> object;
    };
    std::optional<ManagedObject> managed(std::string_view type_name) const;

    // T names itself with `static constexpr std::string_view kStateName`.
    template <typename T>
    bool manage(std::shared_ptr<T> object) const {
        return manage(T::kStateName, typeid(T), std::move(object));
    }
    // Null when T is not managed (or another type holds its name).
    template <typename T>
    std::shared_ptr<T> state() const {
        auto found = managed(T::kStateName);
        if (!found || found->type != std::type_index(typeid(T))) return nullptr;
        return std::static_pointer_cast<T>(found->object);
    }

    // Broadcast to every window and to host-side listeners.
    void emit(std::string_view event, const Json& payload) const;
    // To one window (and host-side listeners); nothing reaches the pages when it does not exist.
    void emit_to(std::string_view label, std::string_view event, const Json& payload) const;
    // Host-side listeners: of one event name, or of every event when event is empty.
    ListenerId listen(std::string_view event, EventListener listener) const;
    void unlisten(ListenerId id) const;

    // A channel of the window `label`, from the reference the front end passed.
    Channel channel(std::string_view window_label, std::uint32_t id) const;

    // Runs task on a runtime worker once delay has passed, given the application if it is still
    // alive then; the pending timer does not keep the application alive.
    void run_after(std::chrono::steady_clock::duration delay, std::function<void(const AppHandle&)> task,
                   std::source_location where = std::source_location::current()) const;

    // Window events from the backend; when the last window is destroyed the handle also asks to
    // exit without a code.
    void set_window_event_handler(WindowEventHandler handler) const;

    void set_run_event_handler(RunEventHandler handler) const;
    // Asks to exit with a code (the tray's quit) or without one (the last window went away).
    // The run-event handler sees the request on the main thread and may prevent it.
    void exit(int code) const;
    void request_exit() const;
    // Serves the main loop until an exit goes through; reports the exit run event and returns its code.
    int run() const;

private:
    struct Core;
    explicit AppHandle(std::shared_ptr<Core> core);
    void post_exit_request(std::optional<int> code) const;
    RunEventHandler run_event_handler() const;

    std::shared_ptr<Core> m_core;
};

}  // namespace quarn::host
