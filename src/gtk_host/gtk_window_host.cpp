/*
 * Implements the GTK window host, where each window call shown here goes through on_main (directly
 * or via with_window and query_window), so GTK is touched only on the main thread: inline when
 * already there, otherwise through a queue that a single idle source drains in posting order.
 * create_window builds a GtkWindow from a WindowSpec, connects WindowSignals so GTK events reach
 * the event handler through notify, attaches the web view and records the window twice: in
 * m_windows, which only the main thread touches, and in the mutex-guarded m_labels, which any
 * thread may read. set_services must succeed before any window is created, because windows need
 * its web context. Sizes and places are reported in physical pixels, which are GTK's logical
 * values times the integer scale factor.
 */
#include <cmath>

#include <fmt/format.h>

#include "core/thread.h"
#include "gtk_host/bridge_script.h"
#include "gtk_host/gtk_window.h"
#include "gtk_host/loopback_media_server.h"

namespace quarn::host::gtk {

// Signal handlers: they run on the main thread and turn GTK's window events into WindowEvents.
struct WindowSignals {
    using Window = GtkWindowHost::Window;

    // Returning TRUE stops GTK's default handling, so the window stays open when the handler
    // refuses the close; with no handler installed, notify gives false and the window closes.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        return w->host->notify({w->label, WindowEventKind::close_requested}) ? TRUE : FALSE;
    }
    // The host and label are copied before forget because forget destroys the Window that `w`
    // points to; after that call only the copies may be used. Because forget runs first,
    // has_window is already false when the handler sees `destroyed`.
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        GtkWindowHost* host = w->host;
        std::string label = w->label;
        host->forget(label);  // frees w
        host->notify({label, WindowEventKind::destroyed});
    }
    // Returns FALSE so that GTK's own focus handling still runs.
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->host->notify({w->label, WindowEventKind::focused});
        return FALSE;
    }
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->host->notify({w->label, WindowEventKind::unfocused});
        return FALSE;
    }
    // Only changes to the iconified bit matter here. The flag follows both directions, but only
    // becoming minimised raises an event; a restore changes the flag silently.
    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* w = static_cast<Window*>(data);
        if (!(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
        w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        if (w->minimized) w->host->notify({w->label, WindowEventKind::minimized});
        return FALSE;
    }
};

namespace {

// Logical pixels of GTK to the physical pixels the interface speaks in.
std::int32_t physical(double logical, int scale) { return static_cast<std::int32_t>(std::lround(logical * scale)); }

// Before the window is realised it has no GdkWindow, so the primary monitor stands in, then
// monitor 0. The result can still be null on a display with no monitors.
GdkMonitor* monitor_of(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) return gdk_display_get_monitor_at_window(display, gdk);
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
    return gdk_display_get_monitor(display, 0);
}

void apply_min_size(GtkWindow* window, std::optional<LogicalSize> size) {
    if (!size) {
        gtk_window_set_geometry_hints(window, nullptr, nullptr, GdkWindowHints(0));
        return;
    }
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(std::lround(size->width));
    geometry.min_height = static_cast<int>(std::lround(size->height));
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

// The size request sets the smallest size the widget may take; for a window that cannot be
// resized, GTK sizes the window to this request.
void fix_size(GtkWindow* window, LogicalSize size) {
    gtk_widget_set_size_request(GTK_WIDGET(window), static_cast<int>(std::lround(size.width)),
                                static_cast<int>(std::lround(size.height)));
}

// Frameless windows draw an RGBA surface where a compositor can show it.
void make_transparent(GtkWindow* window) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    // The RGBA visual is set only when a compositor runs. App-paintable is set in either case, so
    // GTK does not paint the window's background.
    if (visual && gdk_screen_is_composited(screen)) gtk_widget_set_visual(GTK_WIDGET(window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
}

}  // namespace

// The constructing thread is recorded as the main thread; create runs gtk_init_check on that same
// thread just before constructing.
GtkWindowHost::GtkWindowHost() : m_main_thread(std::this_thread::get_id()) {}

// The web context stays for the process: WebKit must not be torn down off its main thread.
GtkWindowHost::~GtkWindowHost() = default;

Result<std::shared_ptr<GtkWindowHost>> GtkWindowHost::create() {
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display for the window host");
    // The constructor is private, so make_shared cannot reach it and `new` is used.
    return std::shared_ptr<GtkWindowHost>(new GtkWindowHost());
}

// m_web_context doubles as the "already set" mark. It is assigned last, so if the media server
// fails to start, TRY returns early and a later call may try again. The bridge script embeds the
// media server's base URL, so the server must start first.
Result<void> GtkWindowHost::set_services(WebServices services) {
    return on_main<void>([this, services = std::move(services)]() mutable -> Result<void> {
        if (m_web_context) return fail("the window host's services are set already");
        m_media_server = TRY(LoopbackMediaServer::start(*services.runtime, services.local_media));
        m_bridge_script = bridge_script(m_media_server->base_url());
        m_services = std::move(services);
        m_web_context = make_web_context(*this);
        return {};
    });
}

// Gives an empty string both before set_services and when the main loop fails to answer in time.
std::string GtkWindowHost::media_base_url() const {
    return on_main<std::string>([this]() -> Result<std::string> {
               return m_media_server ? m_media_server->base_url() : std::string();
           })
        .value_or("");
}

// The map's std::less<> comparator lets a string_view be looked up without building a std::string.
GtkWindowHost::Window* GtkWindowHost::find(std::string_view label) const {
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.get();
}

// The label is copied into a std::string because on_main can give up after kMainLoopAnswerTimeout
// while the posted work still runs later, after the caller's view has gone.
Result<void> GtkWindowHost::with_window(std::string_view label, std::function<Result<void>(Window&)> work) {
    return on_main<void>([this, label = std::string(label), work = std::move(work)]() -> Result<void> {
        Window* window = find(label);
        if (!window) return fail(window_not_found_text(label));
        return work(*window);
    });
}

Result<void> GtkWindowHost::create_window(const WindowSpec& spec) {
    // The spec is captured by value for the same reason: the posted work may outlive the caller's
    // reference.
    return on_main<void>([this, spec]() -> Result<void> {
        if (m_windows.contains(spec.label))
            return fail(fmt::format("a window with label `{}` already exists", spec.label));
        if (!m_web_context) return fail("the window host has no web services");
        // The Window lives on the heap behind a unique_ptr, so its address stays fixed while the
        // map changes; the signal handlers keep that address.
        auto owned = std::make_unique<Window>();
        Window& w = *owned;
        w.host = this;
        w.label = spec.label;
        w.spec = spec;
        w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(w.window, spec.title.c_str());
        // The default size is rounded, so 1024.4 x 767.5 becomes 1024 x 768.
        gtk_window_set_default_size(w.window, static_cast<int>(std::lround(spec.size.width)),
                                    static_cast<int>(std::lround(spec.size.height)));
        apply_min_size(w.window, spec.min_size);
        gtk_window_set_resizable(w.window, spec.resizable);
        // GTK holds a window that cannot be resized to its content's request: that request is
        // what sets its size (a web view asks for almost nothing).
        if (!spec.resizable) fix_size(w.window, spec.size);
        gtk_window_set_decorated(w.window, spec.decorations);
        // GTK 3 has no separate switches: a window that can neither be minimised nor maximised is a dialog.
        if (!spec.minimizable && !spec.maximizable) gtk_window_set_type_hint(w.window, GDK_WINDOW_TYPE_HINT_DIALOG);
        gtk_window_set_keep_above(w.window, spec.always_on_top);
        gtk_window_set_skip_taskbar_hint(w.window, spec.skip_taskbar);
        // The window takes focus when shown only if it both asks for focus and can take it.
        gtk_window_set_focus_on_map(w.window, spec.focus && spec.focusable);
        gtk_window_set_accept_focus(w.window, spec.focusable);
        gtk_window_set_deletable(w.window, spec.closable);
        // `shadow` has no switch here: GTK 3 windows get their shadow from the window manager.
        if (spec.transparent) make_transparent(w.window);

        // Each handler receives &w and relies on it staying valid until on_destroy forgets the
        // window.
        g_signal_connect(w.window, "delete-event", G_CALLBACK(WindowSignals::on_delete), &w);
        g_signal_connect(w.window, "destroy", G_CALLBACK(WindowSignals::on_destroy), &w);
        g_signal_connect(w.window, "focus-in-event", G_CALLBACK(WindowSignals::on_focus_in), &w);
        g_signal_connect(w.window, "focus-out-event", G_CALLBACK(WindowSignals::on_focus_out), &w);
        g_signal_connect(w.window, "window-state-event", G_CALLBACK(WindowSignals::on_state), &w);

        // Only the window labelled "main" keeps its place, and only when there is a data folder.
        // This is set up before the view is attached and before the window is shown, so the window
        // opens where it was left.
        if (spec.label == "main" && !m_services.web_data_dir.empty())
            remember_place(w, m_services.web_data_dir / "main-window-place.json");
        attach_web_view(*this, w, static_cast<WebKitWebContext*>(m_web_context), m_bridge_script);
        // The label goes into m_labels only after the window is fully built, so has_window on
        // another thread never reports a half-built window.
        m_windows.emplace(spec.label, std::move(owned));
        {
            std::lock_guard lock(m_labels_mutex);
            m_labels.push_back(spec.label);
        }
        // Showing comes last, so the window first appears with all its settings in place.
        if (spec.visible) gtk_widget_show(GTK_WIDGET(w.window));
        return {};
    });
}

// The label leaves m_labels first; erasing the map entry then destroys the Window object.
void GtkWindowHost::forget(std::string_view label) {
    {
        std::lock_guard lock(m_labels_mutex);
        std::erase(m_labels, label);
    }
    if (auto found = m_windows.find(label); found != m_windows.end()) m_windows.erase(found);
}

// Reads m_labels rather than m_windows, so it answers on any thread without a trip to the main
// loop.
bool GtkWindowHost::has_window(std::string_view label) const {
    std::lock_guard lock(m_labels_mutex);
    return std::ranges::find(m_labels, label) != m_labels.end();
}

std::vector<std::string> GtkWindowHost::window_labels() const {
    std::lock_guard lock(m_labels_mutex);
    return m_labels;
}

Result<void> GtkWindowHost::show(std::string_view label) {
    return with_window(label, [](Window& w) -> Result<void> {
        gtk_widget_show(GTK_WIDGET(w.window));
        return {};
    });
}

Result<void> GtkWindowHost::hide(std::string_view label) {
    return with_window(label, [](Window& w) -> Result<void> {
        gtk_widget_hide(GTK_WIDGET(w.window));
        return {};
    });
}

// A hidden window is not presented, so set_focus never shows a window that was hidden.
Result<void> GtkWindowHost::set_focus(std::string_view label) {
    return with_window(label, [](Window& w) -> Result<void> {
        if (gtk_widget_get_visible(GTK_WIDGET(w.window))) gtk_window_present(w.window);
        return {};
    });
}

Result<void> GtkWindowHost::minimize(std::string_view label) {
    return with_window(label, [](Window& w) -> Result<void> {
        gtk_window_iconify(w.window);
        return {};
    });
}

Result<void> GtkWindowHost::unminimize(std::string_view label) {
    return with_window(label, [](Window& w) -> Result<void> {
        gtk_window_deiconify(w.window);
        return {};
    });
}

// Reads the flag that on_state keeps, rather than asking GTK.
Result<bool> GtkWindowHost::is_minimized(std::string_view label) const {
    return query_window<bool>(label, [](Window& w) -> Result<bool> { return w.minimized; });
}

Result<bool> GtkWindowHost::is_visible(std::string_view label) const {
    return query_window<bool>(label, [](Window& w) -> Result<bool> {
        return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.window)));
    });
}

// Uses the window's current size and integer division: a 1920-wide work area at x 0 and an
// 800-wide window put the window at x 560.
Result<void> GtkWindowHost::center(std::string_view label) {
    return with_window(label, [](Window& w) -> Result<void> {
        GdkMonitor* monitor = monitor_of(w.window);
        if (!monitor) return fail("no monitor");
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0, height = 0;
        gtk_window_get_size(w.window, &width, &height);
        gtk_window_move(w.window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        return {};
    });
}

Result<void> GtkWindowHost::set_title(std::string_view label, std::string_view title) {
    return with_window(label, [title = std::string(title)](Window& w) -> Result<void> {
        gtk_window_set_title(w.window, title.c_str());
        return {};
    });
}

// A request below the minimum is raised to it: asking for 300 x 200 with a minimum of 400 x 300
// gives 400 x 300. A window that cannot be resized has its size request moved as well, because GTK
// would otherwise hold it at the old request.
Result<void> GtkWindowHost::set_size(std::string_view label, LogicalSize size) {
    return with_window(label, [size](Window& w) -> Result<void> {
        int width = static_cast<int>(std::lround(size.width));
        int height = static_cast<int>(std::lround(size.height));
        if (w.spec.min_size) {
            width = std::max(width, static_cast<int>(std::lround(w.spec.min_size->width)));
            height = std::max(height, static_cast<int>(std::lround(w.spec.min_size->height)));
        }
        if (!w.spec.resizable) fix_size(w.window, {static_cast<double>(width), static_cast<double>(height)});
        gtk_window_resize(w.window, width, height);
        return {};
    });
}

// The minimum is stored in the spec so that later calls to set_size clamp against it.
Result<void> GtkWindowHost::set_min_size(std::string_view label, std::optional<LogicalSize> size) {
    return with_window(label, [size](Window& w) -> Result<void> {
        w.spec.min_size = size;
        apply_min_size(w.window, size);
        return {};
    });
}

Result<void> GtkWindowHost::set_position(std::string_view label, LogicalPosition position) {
    return with_window(label, [position](Window& w) -> Result<void> {
        gtk_window_move(w.window, static_cast<int>(std::lround(position.x)), static_cast<int>(std::lround(position.y)));
        return {};
    });
}

Result<void> GtkWindowHost::set_always_on_top(std::string_view label, bool on_top) {
    return with_window(label, [on_top](Window& w) -> Result<void> {
        // The spec is kept in step with what GTK was told.
        w.spec.always_on_top = on_top;
        gtk_window_set_keep_above(w.window, on_top);
        return {};
    });
}

// GTK reports the position in logical pixels: x 100 at scale 2 is reported as 200.
Result<PhysicalPosition> GtkWindowHost::outer_position(std::string_view label) const {
    return query_window<PhysicalPosition>(label, [](Window& w) -> Result<PhysicalPosition> {
        int x = 0, y = 0;
        gtk_window_get_position(w.window, &x, &y);
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
        return PhysicalPosition{physical(x, scale), physical(y, scale)};
    });
}

// Once the window is realised, the frame extents include the window manager's frame; before that,
// only the content size from gtk_window_get_size is available.
Result<PhysicalSize> GtkWindowHost::outer_size(std::string_view label) const {
    return query_window<PhysicalSize>(label, [](Window& w) -> Result<PhysicalSize> {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window))) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            return PhysicalSize{physical(frame.width, scale), physical(frame.height, scale)};
        }
        int width = 0, height = 0;
        gtk_window_get_size(w.window, &width, &height);
        return PhysicalSize{physical(width, scale), physical(height, scale)};
    });
}

Result<PhysicalSize> GtkWindowHost::inner_size(std::string_view label) const {
    return query_window<PhysicalSize>(label, [](Window& w) -> Result<PhysicalSize> {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
        int width = 0, height = 0;
        gtk_window_get_size(w.window, &width, &height);
        return PhysicalSize{physical(width, scale), physical(height, scale)};
    });
}

Result<double> GtkWindowHost::scale_factor(std::string_view label) const {
    return query_window<double>(label, [](Window& w) -> Result<double> {
        return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
    });
}

// Scales by the monitor's factor rather than the window's.
Result<PhysicalRect> GtkWindowHost::work_area(std::string_view label) const {
    return query_window<PhysicalRect>(label, [](Window& w) -> Result<PhysicalRect> {
        GdkMonitor* monitor = monitor_of(w.window);
        if (!monitor) return fail("no monitor");
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        int scale = gdk_monitor_get_scale_factor(monitor);
        return PhysicalRect{{physical(area.x, scale), physical(area.y, scale)},
                            {physical(area.width, scale), physical(area.height, scale)}};
    });
}

// Needs no window; the monitor's integer scale is also returned as the monitor's factor.
Result<MonitorInfo> GtkWindowHost::primary_monitor() const {
    return on_main<MonitorInfo>([]() -> Result<MonitorInfo> {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
        // X servers without RandR's primary output (Xvfb among them) name none: the first monitor is it.
        if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return fail("no primary monitor");
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        int scale = gdk_monitor_get_scale_factor(monitor);
        return MonitorInfo{{{physical(area.x, scale), physical(area.y, scale)},
                            {physical(area.width, scale), physical(area.height, scale)}},
                           static_cast<double>(scale)};
    });
}

// Behaves like a user's close: the handler may refuse. Otherwise the window is destroyed, which
// reaches on_destroy; "delete-event" is not emitted here, so close_requested is announced once.
Result<void> GtkWindowHost::close(std::string_view label) {
    return with_window(label, [this](Window& w) -> Result<void> {
        if (!notify({w.label, WindowEventKind::close_requested})) gtk_widget_destroy(GTK_WIDGET(w.window));
        return {};
    });
}

// Skips the close request, so the handler cannot refuse.
Result<void> GtkWindowHost::destroy(std::string_view label) {
    return with_window(label, [](Window& w) -> Result<void> {
        gtk_widget_destroy(GTK_WIDGET(w.window));
        return {};
    });
}

void GtkWindowHost::set_window_event_handler(WindowEventHandler handler) {
    std::lock_guard lock(m_handler_mutex);
    m_handler = std::move(handler);
}

// The handler is copied under the lock and called outside it, so a handler may replace itself or
// cause further events without deadlocking on m_handler_mutex.
bool GtkWindowHost::notify(const WindowEvent& event) {
    WindowEventHandler handler;
    {
        std::lock_guard lock(m_handler_mutex);
        handler = m_handler;
    }
    return handler ? handler(event) : false;
}

// ---- The main loop ----

void GtkWindowHost::post(std::function<void()> work) {
    // m_drain_scheduled keeps at most one idle source pending: three posts before the idle source
    // runs schedule one source, which runs all three.
    bool schedule = false;
    {
        std::lock_guard lock(m_queue_mutex);
        m_queue.push_back(std::move(work));
        schedule = !std::exchange(m_drain_scheduled, true);
    }
    if (!schedule) return;
    // One idle source drains the whole queue, so posted work runs in the order it was posted.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            static_cast<GtkWindowHost*>(data)->drain_queue();
            // The source is one-shot; the first post after a drain schedules a new one.
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

// The queue is swapped out and the flag cleared under the lock, and the work runs outside it, so
// work that posts more work starts a fresh batch and a new idle source instead of deadlocking.
void GtkWindowHost::drain_queue() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(m_queue_mutex);
        batch.swap(m_queue);
        m_drain_scheduled = false;
    }
    for (auto& work : batch) core::run_guarded(work, std::source_location::current());
}

// If a stop was requested before the loop started, this returns the exit code at once without
// entering gtk_main.
int GtkWindowHost::run_event_loop() {
    {
        std::lock_guard lock(m_loop_mutex);
        if (m_stop_requested) return m_exit_code;
        m_running = true;
    }
    gtk_main();
    std::lock_guard lock(m_loop_mutex);
    m_running = false;
    return m_exit_code;
}

// Callable from any thread. The stop flag is set before the quit is posted, so a run_event_loop
// that has not started yet returns at once; a running loop is quit on the main thread.
void GtkWindowHost::stop_event_loop(int code) {
    {
        std::lock_guard lock(m_loop_mutex);
        m_stop_requested = true;
        m_exit_code = code;
    }
    post([this] {
        std::lock_guard lock(m_loop_mutex);
        // Checking m_running under the lock avoids quitting a loop that run_event_loop never
        // entered.
        if (m_running && gtk_main_level() > 0) gtk_main_quit();
    });
}

// Compares against the thread recorded when the host was constructed.
bool GtkWindowHost::on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

}  // namespace quarn::host::gtk
