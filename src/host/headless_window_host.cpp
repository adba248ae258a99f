/*
 * Keeps windows as plain state in a map rather than on a screen. Each call looks up the label,
 * changes a HeadlessWindowState under m_mutex and usually appends a HostRecord that records()
 * hands back. The one window event handler is read under the lock and called after the lock is
 * released. Sizes and positions are logical, and physical values are scaled by the primary
 * monitor's scale, or 1.0 when no monitor is set. post and run_event_loop share a work queue on a
 * second mutex, which is drained one item at a time until stop_event_loop.
 */
#include "host/headless_window_host.h"

#include <cmath>

#include <fmt/format.h>

#include "core/thread.h"

namespace quarn::host {

// The thread that builds the host counts as the main thread until run_event_loop claims its own.
HeadlessWindowHost::HeadlessWindowHost() : m_main_thread(std::this_thread::get_id()) {}

void HeadlessWindowHost::record(HostRecord entry) {
    std::lock_guard lock(m_mutex);
    m_records.push_back(std::move(entry));
}

bool HeadlessWindowHost::notify(const WindowEvent& event) {
    WindowEventHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_handler;
    }
    // With no handler set, the answer is false, which close takes as not prevented.
    return handler ? handler(event) : false;
}

Result<void> HeadlessWindowHost::update(std::string_view label, const char* action,
                                        const std::function<void(HeadlessWindowState&)>& change) {
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(label);
    if (found == m_windows.end()) return fail(window_not_found_text(label));
    change(found->second);
    // A null action changes the state without leaving a record; the setters below rely on this.
    if (action) m_records.push_back({action, std::string(label), {}, {}});
    return {};
}

Result<void> HeadlessWindowHost::create_window(const WindowSpec& spec) {
    {
        std::lock_guard lock(m_mutex);
        if (m_windows.contains(spec.label))
            return fail(fmt::format("a window with label `{}` already exists", spec.label));
        HeadlessWindowState state{.spec = spec, .visible = spec.visible};
        auto area = kWorkArea;
        // The window is centred on kWorkArea: with a 1000-wide area and an 800-wide window, x is
        // 100, and a window wider than the area gets a negative x.
        state.position = {(area.size.width - spec.size.width) / 2, (area.size.height - spec.size.height) / 2};
        m_windows.emplace(spec.label, state);
        m_records.push_back({"created", spec.label, spec.url, {}});
        if (spec.visible) m_records.push_back({"shown", spec.label, {}, {}});
    }
    // Focus is set after the lock is released, because set_focus takes the lock itself and then
    // sends events.
    if (spec.visible && spec.focus) return set_focus(spec.label);
    return {};
}

bool HeadlessWindowHost::has_window(std::string_view label) const {
    std::lock_guard lock(m_mutex);
    return m_windows.contains(label);
}

std::vector<std::string> HeadlessWindowHost::window_labels() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> labels;
    for (const auto& [label, state] : m_windows) labels.push_back(label);
    return labels;
}

Result<void> HeadlessWindowHost::show(std::string_view label) {
    return update(label, "shown", [](HeadlessWindowState& w) { w.visible = true; });
}

Result<void> HeadlessWindowHost::hide(std::string_view label) {
    return update(label, "hidden", [](HeadlessWindowState& w) {
        w.visible = false;
        w.focused = false;
    });
}

Result<void> HeadlessWindowHost::set_focus(std::string_view label) {
    std::vector<std::string> unfocused;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_windows.find(label);
        if (found == m_windows.end()) return fail(window_not_found_text(label));
        for (auto& [other, state] : m_windows) {
            // Only one window keeps focus; each of the others that had it loses it and gets its
            // own unfocused event.
            if (other != label && state.focused) {
                state.focused = false;
                unfocused.push_back(other);
            }
        }
        found->second.focused = true;
        m_records.push_back({"focused", std::string(label), {}, {}});
    }
    // Unfocused events go out before the focused one, so handlers see the old focus end before the
    // new one begins.
    for (const auto& other : unfocused) notify({other, WindowEventKind::unfocused});
    notify({std::string(label), WindowEventKind::focused});
    return {};
}

Result<void> HeadlessWindowHost::minimize(std::string_view label) {
    // If the window is missing, the error is returned before any event is sent.
    TRY(update(label, "minimized", [](HeadlessWindowState& w) {
        w.minimized = true;
        w.focused = false;
    }));
    notify({std::string(label), WindowEventKind::minimized});
    notify({std::string(label), WindowEventKind::unfocused});
    return {};
}

Result<void> HeadlessWindowHost::unminimize(std::string_view label) {
    // Unminimizing neither restores focus nor sends an event.
    return update(label, "unminimized", [](HeadlessWindowState& w) { w.minimized = false; });
}

Result<bool> HeadlessWindowHost::is_minimized(std::string_view label) const {
    auto state = window_state(label);
    if (!state) return fail(window_not_found_text(label));
    return state->minimized;
}

Result<bool> HeadlessWindowHost::is_visible(std::string_view label) const {
    auto state = window_state(label);
    if (!state) return fail(window_not_found_text(label));
    return state->visible;
}

Result<void> HeadlessWindowHost::center(std::string_view label) {
    return update(label, "centered", [](HeadlessWindowState& w) {
        // The window is centred by its current spec size, so one resized since creation is centred
        // by its new size.
        w.position = {(kWorkArea.size.width - w.spec.size.width) / 2, (kWorkArea.size.height - w.spec.size.height) / 2};
    });
}

Result<void> HeadlessWindowHost::set_title(std::string_view label, std::string_view title) {
    return update(label, nullptr, [title](HeadlessWindowState& w) { w.spec.title = title; });
}

Result<void> HeadlessWindowHost::set_size(std::string_view label, LogicalSize size) {
    return update(label, nullptr, [size](HeadlessWindowState& w) {
        w.spec.size = size;
        // The minimum applies only when one is set: with a minimum of 400 by 300, a request for
        // 200 by 500 gives 400 by 500.
        if (w.spec.min_size) {
            w.spec.size.width = std::max(size.width, w.spec.min_size->width);
            w.spec.size.height = std::max(size.height, w.spec.min_size->height);
        }
    });
}

Result<void> HeadlessWindowHost::set_min_size(std::string_view label, std::optional<LogicalSize> size) {
    // A new minimum does not grow the current size; only later set_size calls respect it.
    return update(label, nullptr, [size](HeadlessWindowState& w) { w.spec.min_size = size; });
}

Result<void> HeadlessWindowHost::set_position(std::string_view label, LogicalPosition position) {
    return update(label, nullptr, [position](HeadlessWindowState& w) { w.position = position; });
}

Result<void> HeadlessWindowHost::set_always_on_top(std::string_view label, bool on_top) {
    return update(label, nullptr, [on_top](HeadlessWindowState& w) { w.spec.always_on_top = on_top; });
}

namespace {
// lround rounds halves away from zero, so 150 logical at scale 1.25 gives 187.5, which becomes
// 188.
std::int32_t to_physical(double logical, double scale) { return static_cast<std::int32_t>(std::lround(logical * scale)); }
}  // namespace

Result<PhysicalPosition> HeadlessWindowHost::outer_position(std::string_view label) const {
    auto state = window_state(label);
    if (!state) return fail(window_not_found_text(label));
    // window_state and scale_factor each lock on their own, so a window destroyed between the two
    // calls makes scale_factor return the error.
    double scale = TRY(scale_factor(label));
    return PhysicalPosition{to_physical(state->position.x, scale), to_physical(state->position.y, scale)};
}

// Without decorations the outer and inner sizes are the same.
Result<PhysicalSize> HeadlessWindowHost::outer_size(std::string_view label) const { return inner_size(label); }

Result<PhysicalSize> HeadlessWindowHost::inner_size(std::string_view label) const {
    auto state = window_state(label);
    if (!state) return fail(window_not_found_text(label));
    double scale = TRY(scale_factor(label));
    return PhysicalSize{to_physical(state->spec.size.width, scale), to_physical(state->spec.size.height, scale)};
}

Result<double> HeadlessWindowHost::scale_factor(std::string_view label) const {
    std::lock_guard lock(m_mutex);
    if (!m_windows.contains(label)) return fail(window_not_found_text(label));
    // Every window shares the scale of the one primary monitor.
    return m_monitor ? m_monitor->scale : 1.0;
}

Result<PhysicalRect> HeadlessWindowHost::work_area(std::string_view label) const {
    std::lock_guard lock(m_mutex);
    if (!m_windows.contains(label)) return fail(window_not_found_text(label));
    // A window that exists while no monitor is set gets an error here, not kWorkArea.
    if (!m_monitor) return fail("no monitor");
    return m_monitor->work_area;
}

Result<MonitorInfo> HeadlessWindowHost::primary_monitor() const {
    std::lock_guard lock(m_mutex);
    if (!m_monitor) return fail("no primary monitor");
    return *m_monitor;
}

void HeadlessWindowHost::set_primary_monitor(std::optional<MonitorInfo> monitor) {
    std::lock_guard lock(m_mutex);
    m_monitor = monitor;
}

Result<void> HeadlessWindowHost::close(std::string_view label) {
    if (!has_window(label)) return fail(window_not_found_text(label));
    // A handler that returns true keeps the window: close succeeds and nothing is destroyed.
    if (notify({std::string(label), WindowEventKind::close_requested})) return {};
    return destroy(label);
}

Result<void> HeadlessWindowHost::destroy(std::string_view label) {
    {
        std::lock_guard lock(m_mutex);
        auto found = m_windows.find(label);
        if (found == m_windows.end()) return fail(window_not_found_text(label));
        m_windows.erase(found);
        m_records.push_back({"destroyed", std::string(label), {}, {}});
    }
    // The destroyed event goes out after the lock is released, because AppHandle's handler calls
    // window_labels, which takes m_mutex again.
    notify({std::string(label), WindowEventKind::destroyed});
    return {};
}

void HeadlessWindowHost::emit(std::string_view label, std::string_view event, const std::string& payload_json) {
    record({"emitted", std::string(label), std::string(event), payload_json});
}

void HeadlessWindowHost::send_channel_message(std::string_view label, std::uint32_t channel_id, std::uint64_t index,
                                              const std::string& message_json) {
    ChannelSink sink;
    {
        std::lock_guard lock(m_mutex);
        sink = m_channel_sink;
    }
    // A sink, when set, receives the message in place of a record.
    if (sink) return sink(label, channel_id, index, message_json);
    record({"channel", std::string(label), fmt::format("{}:{}", channel_id, index), message_json});
}

void HeadlessWindowHost::set_channel_sink(ChannelSink sink) {
    std::lock_guard lock(m_mutex);
    m_channel_sink = std::move(sink);
}

void HeadlessWindowHost::set_window_event_handler(WindowEventHandler handler) {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

void HeadlessWindowHost::post(std::function<void()> work) {
    {
        std::lock_guard lock(m_loop_mutex);
        m_queue.push_back(std::move(work));
    }
    m_loop_wake.notify_one();
}

int HeadlessWindowHost::run_event_loop() {
    // The thread that runs the loop becomes the main thread for on_main_thread.
    m_main_thread = std::this_thread::get_id();
    std::unique_lock lock(m_loop_mutex);
    while (!m_stopped) {
        m_loop_wake.wait(lock, [this] { return m_stopped || !m_queue.empty(); });
        // Stop is checked between items, so work still queued or posted after stop_event_loop does
        // not run.
        while (!m_stopped && !m_queue.empty()) {
            auto work = std::move(m_queue.front());
            m_queue.pop_front();
            // The lock is released while work runs, so the work can post more items or stop the
            // loop.
            lock.unlock();
            core::run_guarded(work, std::source_location::current());
            lock.lock();
        }
    }
    return m_exit_code;
}

void HeadlessWindowHost::stop_event_loop(int code) {
    {
        std::lock_guard lock(m_loop_mutex);
        m_stopped = true;
        // m_stopped stays set, so a later run_event_loop returns at once with this code.
        m_exit_code = code;
    }
    m_loop_wake.notify_all();
}

bool HeadlessWindowHost::on_main_thread() const { return std::this_thread::get_id() == m_main_thread.load(); }

std::vector<HostRecord> HeadlessWindowHost::records() const {
    std::lock_guard lock(m_mutex);
    // The caller gets a copy, so it can read the records while the host keeps adding to its own
    // list.
    return m_records;
}

std::optional<HeadlessWindowState> HeadlessWindowHost::window_state(std::string_view label) const {
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(label);
    if (found == m_windows.end()) return std::nullopt;
    // The state is copied under the lock, and later changes to the window do not reach the copy.
    return found->second;
}

}  // namespace quarn::host
