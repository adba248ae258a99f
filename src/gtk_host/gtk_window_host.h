#pragma once
// The window host on GTK 3 and WebKitGTK 4.1. Each window holds one web view that loads Quarn's
// pages from the app scheme (app://localhost/), serves local-media, injects the bridge into the top
// frame of Quarn's own pages and hands their calls to the invoke path. Calls from other threads are
// carried to the GTK main loop and wait for its answer; calls on the main thread run inline.
// No GTK type appears here, so the start-up code can hold the host without including GTK.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/embedded_assets.h"
#include "host/host.h"
#include "local_media/local_media.h"
#include "shell/shell.h"

namespace quarn::core {
class Runtime;
}

namespace quarn::host::gtk {

class LoopbackMediaServer;

// What the web views need of the rest of Quarn; given once, before the first window is built.
struct WebServices {
    // The invoke path: a page's call, and whether the page is Quarn's own.
    std::function<void(shell::Call call, bool local_page)> invoke;
    // The app scheme: one request URI to an asset (blocking).
    std::function<Result<config::ServedAsset>(std::string_view uri)> app_asset;
    // The local-media handler (blocking).
    std::function<local_media::MediaResponse(std::string_view uri, const local_media::MediaHeaders& headers)> local_media;
    // Runs blocking work off the main loop (its blocking pool) and serves the loopback media
    // endpoint.
    std::shared_ptr<core::Runtime> runtime;
    // Where the web views keep their own data (local storage, cache): inside Quarn's data folder.
    // Empty: nothing is kept beyond the process.
    std::filesystem::path web_data_dir;
};

// What GTK was told of a window, read back from its widgets (tests and diagnostics).
struct WindowTraits {
    bool accepts_drops = false;  // the web view takes dropped files or text
    bool closable = false;       // the window offers a close button
    bool focusable = false;      // the window can take the focus
};

// How long a call from another thread waits for the main loop before it fails.
inline constexpr std::chrono::seconds kMainLoopAnswerTimeout{10};

class GtkWindowHost final : public WindowHost, public std::enable_shared_from_this<GtkWindowHost> {
public:
    // Initialises GTK on the calling thread, which becomes the main thread. Fails when no display
    // can be opened.
    static Result<std::shared_ptr<GtkWindowHost>> create();
    ~GtkWindowHost() override;

    // Registers the schemes and starts the loopback media endpoint. Main thread, before any window.
    Result<void> set_services(WebServices services);
    // The loopback media endpoint's base URL (empty before set_services).
    std::string media_base_url() const;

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

    // The page's address as the web view reports it.
    Result<std::string> page_uri(std::string_view label) const;
    Result<WindowTraits> traits(std::string_view label) const;
    // Runs `body` as the body of an async JavaScript function in the window's page and answers
    // with its result as JSON text (tests and diagnostics). Must not be called on the main thread.
    Result<std::string> run_script(std::string_view label, std::string_view body,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Runs `work` on the main loop and waits for its answer (inline on the main thread).
    template <typename T>
    Result<T> on_main(std::function<Result<T>()> work) const;

    struct Window;
    // Main thread only: the window under label, or null.
    Window* find(std::string_view label) const;
    const WebServices& services() const { return m_services; }
    // Hands a window event to the handler; true when a close request is refused.
    bool notify(const WindowEvent& event);

private:
    GtkWindowHost();
    void drain_queue();
    Result<void> with_window(std::string_view label, std::function<Result<void>(Window&)> work);
    template <typename T>
    Result<T> query_window(std::string_view label, std::function<Result<T>(Window&)> work) const;
    void evaluate_in_own_page(std::string_view label, std::string script);

    friend struct WindowSignals;
    void forget(std::string_view label);

    std::thread::id m_main_thread;
    WebServices m_services;
    std::unique_ptr<LoopbackMediaServer> m_media_server;
    std::string m_bridge_script;
    void* m_web_context = nullptr;  // WebKitWebContext

    std::map<std::string, std::unique_ptr<Window>, std::less<>> m_windows;  // main thread only
    mutable std::mutex m_labels_mutex;
    std::vector<std::string> m_labels;  // what any thread may read

    mutable std::mutex m_handler_mutex;
    WindowEventHandler m_handler;

    mutable std::mutex m_queue_mutex;
    std::deque<std::function<void()>> m_queue;
    bool m_drain_scheduled = false;

    std::mutex m_loop_mutex;
    bool m_stop_requested = false;
    bool m_running = false;
    int m_exit_code = 0;
};

template <typename T>
Result<T> GtkWindowHost::on_main(std::function<Result<T>()> work) const {
    if (on_main_thread()) return work();
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<Result<T>> value;
    };
    auto answer = std::make_shared<Answer>();
    const_cast<GtkWindowHost*>(this)->post([answer, work = std::move(work)] {
        auto value = work();
        std::lock_guard lock(answer->mutex);
        answer->value.emplace(std::move(value));
        answer->ready.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    if (!answer->ready.wait_for(lock, kMainLoopAnswerTimeout, [&] { return answer->value.has_value(); }))
        return fail("the window host's main loop did not answer");
    return std::move(*answer->value);
}

}  // namespace quarn::host::gtk
