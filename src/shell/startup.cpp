#include "shell/startup.h"

#include <fmt/format.h>

#include "host/stack_thread.h"
#include "logging/logging.h"
#include "shell/shell.h"

namespace quarn::shell {
namespace {

// Registered by start-up in this order; a type whose subsystem is not built yet gets a stand-in,
// so that its commands decode and answer "not available" instead of "state not managed".
constexpr std::string_view kStartupStates[] = {"LiveTranslationManager", "MeetingDetectorHandle", "FeishuHandle",
                                               "WorkBuddyAcpState", "DesktopMcpState"};
// Placed by the setup hook instead.
constexpr std::string_view kSetupHookState = "RecordingCardManager";

// An exit code as the log line shows it.
std::string debug_form(std::optional<int> code) { return code ? fmt::format("Some({})", *code) : "None"; }

host::WindowSpec window_spec(const config::WindowDeclaration& declared) {
    host::WindowSpec spec{.label = declared.label,
                          .url = declared.url.value,
                          .title = declared.title,
                          .size = {declared.width, declared.height},
                          .visible = declared.visible,
                          .resizable = declared.resizable,
                          .minimizable = declared.minimizable,
                          .maximizable = declared.maximizable,
                          .decorations = declared.decorations,
                          .transparent = declared.transparent,
                          .always_on_top = declared.always_on_top,
                          .skip_taskbar = declared.skip_taskbar,
                          .focus = declared.focus,
                          .focusable = declared.focusable,
                          .closable = declared.closable,
                          .shadow = declared.shadow,
                          .drag_drop_enabled = declared.drag_drop_enabled};
    if (declared.min_width && declared.min_height) spec.min_size = host::LogicalSize{*declared.min_width, *declared.min_height};
    return spec;
}

}  // namespace

void manage_provided_state(const host::AppHandle& app, const Registry& registry, std::string_view type_name) {
    struct NotBuilt {};
    if (const StateFactory* factory = registry.state_factory(type_name)) {
        auto object = (*factory)(app);
        app.manage(type_name, object.type, std::move(object.object));
        return;
    }
    logging::debug("", "managed state {} is not in this build yet", type_name);
    app.manage(type_name, typeid(NotBuilt), std::make_shared<NotBuilt>());
}

Result<Application> start(const StartupOptions& options) {
    host::AppHandle app({options.paths, options.windows, options.runtime});
    // The window host's plug-ins (single instance, dialogs, process, updater) come with its
    // backend; the single-instance callback is on_second_instance. The opener is managed here.
    app.manage(kOpenerStateName, typeid(platform::Opener), options.opener);
    app.manage(std::make_shared<RunningServices>());
    app.manage(std::make_shared<SaveDialogChoices>());
    app.manage(std::make_shared<AppState>());
    for (auto type_name : kStartupStates) manage_provided_state(app, *options.registry, type_name);
    // The other provided states have no place of their own in the order: the implementations that
    // a higher module hands to a lower one's interface (the vault's note writer for to-dos).
    for (const auto& type_name : options.registry->provided_state_names())
        if (type_name != kSetupHookState && !app.managed(type_name)) manage_provided_state(app, *options.registry, type_name);
    app.manage<LiveSessionControl>(options.registry->make_live_session(app));

    InvokePath invoke_path(Dispatcher(app, options.registry), options.registry, config::check_command_access);

    std::optional<config::AppContext> context;
    auto created = host::run_on_thread_with_stack("quarn-generated-context", kContextThreadStack,
                                                  [&] { context = options.build_context(); });
    if (!created) return fail("unable to create thread with 8MiB stack");
    if (*created == host::ThreadEnd::panicked) return fail("the generated context panicked during its creation");

    for (const auto& declared : context->settings.app.windows) {
        if (!declared.create) continue;
        if (auto made = app.windows().create_window(window_spec(declared)); !made)
            return fail(fmt::format("error while building the {} application: {}",
                                    context->settings.product_name.value_or("Quarn"), made.error()));
    }
    app.manage(std::make_shared<GeneratedContext>(std::move(*context)));
    app.set_run_event_handler(on_run_event);
    setup(app, *options.registry, options.daily_log_level, options.run);
    return Application{app, std::move(invoke_path)};
}

int run_application(const Application& application) { return application.app.run(); }

void RunningServices::keep(std::shared_ptr<void> service) {
    std::lock_guard lock(m_mutex);
    m_services.push_back(std::move(service));
}

void RunningServices::stop_all() {
    std::vector<std::shared_ptr<void>> services;
    {
        std::lock_guard lock(m_mutex);
        services.swap(m_services);
    }
    // Outside the lock: a service that stops may still keep or stop others.
    while (!services.empty()) services.pop_back();
}

void on_run_event(const host::AppHandle& app, host::RunEvent& event) {
    if (event.kind() == host::RunEvent::Kind::exit) {
        logging::info("", "App exiting");
        if (auto services = app.state<RunningServices>()) services->stop_all();
        return;
    }
    logging::info("", "Exit requested (explicit code: {})", debug_form(event.code()));
    if (event.code()) return;
    auto live = app.state<LiveSessionControl>();
    if (!live || !live->is_active()) return;
    logging::error("",
                   "Blocking app exit: all windows were destroyed while a recording session is active — keeping "
                   "the capture alive (webview crash recovery)");
    event.prevent_exit();
    live->set_recording_island_visible(app, true);
}

}  // namespace quarn::shell
