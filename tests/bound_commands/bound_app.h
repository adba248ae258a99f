#pragma once
// Start-up on the headless host with the registrations of the windows, diagnostics, storage, audio,
// meeting detector, vault and local transcription modules, a recording opener and a scripted sound system.

#include <gtest/gtest.h>

#include "platform/audio_backend_scripted.h"
#include "shell/startup_test_support.h"
#include "windows/windows.h"

namespace quarn {
namespace diagnostics {
void register_commands(shell::Registry& registry);
}
namespace storage {
void register_commands(shell::Registry& registry);
}
namespace audio {
void register_commands(shell::Registry& registry);
}
namespace meeting_detector {
void register_commands(shell::Registry& registry);
}
namespace vault {
void register_commands(shell::Registry& registry);
}
namespace local_transcription {
void register_commands(shell::Registry& registry);
}
}  // namespace quarn

namespace quarn::shell::testing {

class BoundApp : public LaunchedApp {
protected:
    BoundApp() {
        windows::register_commands(*registry);
        diagnostics::register_commands(*registry);
        storage::register_commands(*registry);
        audio::register_commands(*registry);
        meeting_detector::register_commands(*registry);
        vault::register_commands(*registry);
        local_transcription::register_commands(*registry);
        platform::install_audio_backend(sound);
    }
    ~BoundApp() override {
        if (launched()) finish();
        platform::install_audio_backend(nullptr);
    }

    // Starts with the recording opener; the application runs until finish() or the test's end.
    bool launch() {
        auto options = Startup::options();
        options.opener = opener;
        return LaunchedApp::launch(options);
    }
    ReplyOutcome call(const std::string& command, json::Json body) {
        return Startup::call(application(), command, std::move(body));
    }

    fs::path data_dir() const { return root / "data" / "com.quarn.vellumkit"; }
    const host::AppHandle& app() const { return application().app; }

    std::shared_ptr<platform::RecordingOpener> opener = std::make_shared<platform::RecordingOpener>();
    std::shared_ptr<platform::ScriptedAudioBackend> sound = std::make_shared<platform::ScriptedAudioBackend>();
};

}  // namespace quarn::shell::testing
