#pragma once
// A window host without a display: windows are plain state, and every visible effect (shown,
// hidden, focused, emitted, ...) is recorded in order so that tests and the headless command
// runner can read what a real backend would have done. Its main loop is a queue served by the
// thread that calls run_event_loop().

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "host/host.h"

namespace quarn::host {

// One visible effect: action is "created", "shown", "hidden", "focused", "minimized",
// "unminimized", "centered", "destroyed", "emitted" (detail: event name, payload: JSON text) or
// "channel" (detail: channel id and index as "<id>:<index>", payload: the message).
struct HostRecord {
    std::string action;
    std::string label;
    std::string detail;
    std::string payload;
    bool operator==(const HostRecord&) const = default;
};

struct HeadlessWindowState {
    WindowSpec spec{};
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    LogicalPosition position{};
};

class HeadlessWindowHost final : public WindowHost {
public:
    HeadlessWindowHost();

    Result<void> create_window(const WindowSpec& spec) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;

    Result<void> show(std::string_view label) override;
    Result<void> hide(std::string_view label) override;
    Result<void> set_focus(std::string_view label) override;
    Result<void> minimize(std::string_view label) override;
    Result<void> unminimize(std::string_view label) override;
    Result<bool> is_minimized(std::string_view label) const override;
    Result<bool> is_visible(std::string_view label) const override;
    Result<void> center(std::string_view label) override;
    Result<void> set_title(std::string_view label, std::string_view title) override;
    Result<void> set_size(std::string_view label, LogicalSize size) override;
    Result<void> set_min_size(std::string_view label, std::optional<LogicalSize> size) override;
    Result<void> set_position(std::string_view label, LogicalPosition position) override;
    Result<void> set_always_on_top(std::string_view label, bool on_top) override;
    Result<PhysicalPosition> outer_position(std::string_view label) const override;
    Result<PhysicalSize> outer_size(std::string_view label) const override;
    Result<PhysicalSize> inner_size(std::string_view label) const override;
    Result<double> scale_factor(std::string_view label) const override;
    Result<PhysicalRect> work_area(std::string_view label) const override;
    Result<MonitorInfo> primary_monitor() const override;
    Result<void> close(std::string_view label) override;
    Result<void> destroy(std::string_view label) override;

    void emit(std::string_view label, std::string_view event, const std::string& payload_json) override;
    void send_channel_message(std::string_view label, std::uint32_t channel_id, std::uint64_t index,
                              const std::string& message_json) override;

    void set_window_event_handler(WindowEventHandler handler) override;

    void post(std::function<void()> work) override;
    int run_event_loop() override;
    void stop_event_loop(int code) override;
    bool on_main_thread() const override;

    std::vector<HostRecord> records() const;
    // Channel messages go to `sink` instead of the records (none: recorded again), so that a long
    // stream is read as it comes without being kept.
    using ChannelSink = std::function<void(std::string_view label, std::uint32_t channel_id, std::uint64_t index,
                                           const std::string& message_json)>;
    void set_channel_sink(ChannelSink sink);
    std::optional<HeadlessWindowState> window_state(std::string_view label) const;

    // The one monitor of the headless host: 1920 x 1080 at scale 1, work area without a 40 px panel.
    static constexpr PhysicalRect kWorkArea{{0, 0}, {1920, 1040}};
    // Replaces that monitor (its scale applies to every window), or removes it (none).
    void set_primary_monitor(std::optional<MonitorInfo> monitor);

private:
    Result<void> update(std::string_view label, const char* action,
                        const std::function<void(HeadlessWindowState&)>& change);
    void record(HostRecord entry);
    bool notify(const WindowEvent& event);

    mutable std::mutex m_mutex;
    std::map<std::string, HeadlessWindowState, std::less<>> m_windows;
    std::vector<HostRecord> m_records;
    WindowEventHandler m_handler;
    ChannelSink m_channel_sink;
    std::optional<MonitorInfo> m_monitor = MonitorInfo{kWorkArea, 1.0};

    std::mutex m_loop_mutex;
    std::condition_variable m_loop_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stopped = false;
    int m_exit_code = 0;
    std::atomic<std::thread::id> m_main_thread;
};

}  // namespace quarn::host
