// Microphone permission and the desktop's sound settings. Linux has no consent gate for the
// microphone, so every kind reads as granted; the "privacy pane" is the desktop's sound settings,
// started as a fixed program with fixed arguments (never through a shell) where one is installed.

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "live_translation/live_translation.h"
#include "logging/logging.h"
#include "platform/child_process.h"

namespace quarn::live_translation {
namespace {

struct SettingsProgram {
    std::string_view desktop;  // a name in XDG_CURRENT_DESKTOP, or empty for any desktop
    std::string_view program;
    std::vector<std::string> args;
};

const std::vector<SettingsProgram>& settings_programs() {
    static const std::vector<SettingsProgram> programs = {
        {"GNOME", "gnome-control-center", {"sound"}},
        {"KDE", "systemsettings", {"kcm_pulseaudio"}},
        {"", "pavucontrol", {}},
    };
    return programs;
}

bool desktop_matches(std::string_view wanted) {
    if (wanted.empty()) return true;
    const char* current = std::getenv("XDG_CURRENT_DESKTOP");
    if (!current) return false;
    std::string_view names = current;  // colon-separated, e.g. "ubuntu:GNOME"
    while (!names.empty()) {
        auto end = names.find(':');
        if (names.substr(0, end) == wanted) return true;
        if (end == std::string_view::npos) break;
        names.remove_prefix(end + 1);
    }
    return false;
}

// The settings programs started so far. It is never destroyed: a settings window stays open when
// Quarn exits (the child is then reparented and reaped by the system), and one that was closed is
// reaped at the next launch.
class LaunchedSettings {
public:
    void launch() {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_children, [](const auto& child) { return child->try_wait().has_value(); });
        for (const auto& candidate : settings_programs()) {
            if (!desktop_matches(candidate.desktop)) continue;
            platform::ChildCommand command{
                .program = std::string(candidate.program), .args = candidate.args, .outlives_quarn = true};
            auto child = platform::ChildProcess::spawn(
                command, {platform::Stdio::null, platform::Stdio::null, platform::Stdio::null});
            if (child) {
                m_children.push_back(std::move(*child));
                return;
            }
            logging::debug("live_translation", "sound settings: {}", child.error());
        }
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<platform::ChildProcess>> m_children;
};

}  // namespace

bool microphone_access_denied() { return false; }

OrderedJson permission_status() {
    OrderedJson status = OrderedJson::object();
    status["microphone"] = microphone_access_denied() ? "denied" : "granted";
    status["systemAudio"] = "granted";
    status["calendar"] = "unsupported";
    status["systemAudioRequired"] = true;
    status["restartRequired"] = false;
    return status;
}

void open_microphone_privacy_settings() {
    static auto* launched = new LaunchedSettings();
    launched->launch();
}

Result<OrderedJson> request_permission(std::string_view kind) {
    if (kind == "microphone") {
        if (microphone_access_denied()) open_microphone_privacy_settings();
        return permission_status();
    }
    if (kind == "systemAudio" || kind == "calendar") return permission_status();
    return fail("permission kind must be microphone or systemAudio");
}

void open_privacy_pane(std::string_view kind) {
    if (kind == "microphone") open_microphone_privacy_settings();
}

}  // namespace quarn::live_translation
