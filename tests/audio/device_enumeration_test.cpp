// The device list over the scripted backend: defaults per role, failures that shrink the answer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/devices.h"
#include "platform/audio_backend_scripted.h"

namespace quarn::audio {
namespace {

using platform::AudioFlow;
using platform::AudioRole;
using Backend = platform::ScriptedAudioBackend;

// One enumeration case: a description that also becomes the test name, a script run on a fresh
// backend, and the expected JSON answer.
struct Case {
    const char* what;
    std::function<void(Backend&)> script;
    const char* expected;  // the command's JSON answer
};

// "built-in" has an empty name, which the answer lists as "Unknown device". Devices are added with
// only id, name and flow.
void two_microphones_and_a_speaker(Backend& backend) {
    backend.add_device({"usb-mic", "USB Mic", AudioFlow::capture});
    backend.add_device({"built-in", "", AudioFlow::capture});
    backend.add_device({"speakers", "Speakers", AudioFlow::render});
}

class DeviceEnumeration : public ::testing::TestWithParam<Case> {};

// Each case builds its own backend, so no script leaks into another case.
TEST_P(DeviceEnumeration, AnswersAsExpected) {
    Backend backend;
    GetParam().script(backend);
    // Members in their listed order.
    EXPECT_EQ(to_json(enumerate_audio_devices(backend)), nlohmann::ordered_json::parse(GetParam().expected));
}

// defaultInput and defaultOutput come only from the multimedia default, while the communications
// default only sets isDefaultCommunications. A failure in one flow's listing empties only that
// list, and a failure of the defaults clears every flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceEnumeration,
    ::testing::Values(
        Case{"nothing at all", [](Backend&) {},
             R"({"inputs":[],"outputs":[],"defaultInput":null,"defaultOutput":null})"},
        Case{"order kept, empty name unknown, both roles on one device",
             [](Backend& b) {
                 two_microphones_and_a_speaker(b);
                 // Both roles point at one device, so it is flagged for both.
                 b.set_default(AudioFlow::capture, AudioRole::multimedia, "built-in");
                 b.set_default(AudioFlow::capture, AudioRole::communications, "built-in");
                 b.set_default(AudioFlow::render, AudioRole::multimedia, "speakers");
             },
             R"({"inputs":[{"id":"usb-mic","name":"USB Mic","isDefault":false,"isDefaultCommunications":false},
                           {"id":"built-in","name":"Unknown device","isDefault":true,"isDefaultCommunications":true}],
                 "outputs":[{"id":"speakers","name":"Speakers","isDefault":true,"isDefaultCommunications":false}],
                 "defaultInput":"built-in","defaultOutput":"speakers"})"},
        Case{"only the communications default",
             [](Backend& b) {
                 two_microphones_and_a_speaker(b);
                 // With only the communications default set, defaultInput stays null.
                 b.set_default(AudioFlow::capture, AudioRole::communications, "usb-mic");
             },
             R"({"inputs":[{"id":"usb-mic","name":"USB Mic","isDefault":false,"isDefaultCommunications":true},
                           {"id":"built-in","name":"Unknown device","isDefault":false,"isDefaultCommunications":false}],
                 "outputs":[{"id":"speakers","name":"Speakers","isDefault":false,"isDefaultCommunications":false}],
                 "defaultInput":null,"defaultOutput":null})"},
        Case{"listing fails but the default is known",
             [](Backend& b) {
                 two_microphones_and_a_speaker(b);
                 b.set_default(AudioFlow::capture, AudioRole::multimedia, "usb-mic");
                 // Capture listing fails, yet defaultInput is still reported from the multimedia
                 // default.
                 b.fail_endpoints(AudioFlow::capture, "Connection terminated");
             },
             R"({"inputs":[],"outputs":[{"id":"speakers","name":"Speakers","isDefault":false,"isDefaultCommunications":false}],
                 "defaultInput":"usb-mic","defaultOutput":null})"},
        Case{"defaults fail",
             [](Backend& b) {
                 two_microphones_and_a_speaker(b);
                 b.set_default(AudioFlow::render, AudioRole::multimedia, "speakers");
                 // The render default was set, but with defaults failing it is not reported.
                 b.fail_defaults("Timeout");
             },
             R"({"inputs":[{"id":"usb-mic","name":"USB Mic","isDefault":false,"isDefaultCommunications":false},
                           {"id":"built-in","name":"Unknown device","isDefault":false,"isDefaultCommunications":false}],
                 "outputs":[{"id":"speakers","name":"Speakers","isDefault":false,"isDefaultCommunications":false}],
                 "defaultInput":null,"defaultOutput":null})"},
        Case{"a name that is not UTF-8 is listed lossily; an id that is not is left out",
             [](Backend& b) {
                 b.add_device({"usb-mic", "USB \xff Mic", AudioFlow::capture});
                 // A lone lead byte makes this id invalid, so the device is dropped, and
                 // defaultInput is null even though it is the default.
                 b.add_device({"odd-\xc3", "Odd", AudioFlow::capture});
                 b.set_default(AudioFlow::capture, AudioRole::multimedia, "odd-\xc3");
             },
             R"({"inputs":[{"id":"usb-mic","name":"USB \ufffd Mic","isDefault":false,"isDefaultCommunications":false}],
                 "outputs":[],"defaultInput":null,"defaultOutput":null})"},
        Case{"a vanished device is not listed",
             [](Backend& b) {
                 two_microphones_and_a_speaker(b);
                 // Removing the device after adding it leaves only "built-in" among the inputs.
                 b.remove_device("usb-mic");
             },
             R"({"inputs":[{"id":"built-in","name":"Unknown device","isDefault":false,"isDefaultCommunications":false}],
                 "outputs":[{"id":"speakers","name":"Speakers","isDefault":false,"isDefaultCommunications":false}],
                 "defaultInput":null,"defaultOutput":null})"}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so every other character of
        // the description becomes '_'.
        std::string name = info.param.what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// live_translation_audio_devices reads the backend installed for the whole process, not one it is
// passed.
TEST(AudioDevicesCommand, AnswersWithTheProcessBackendsList) {
    auto backend = std::make_shared<Backend>();
    backend->add_device({"mic", "Mic", AudioFlow::capture});
    backend->set_default(AudioFlow::capture, AudioRole::multimedia, "mic");
    platform::install_audio_backend(backend);

    auto answer = live_translation_audio_devices();

    // The backend is uninstalled before any assertion, so a failing ASSERT cannot leave it
    // installed for later tests.
    platform::install_audio_backend(nullptr);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["defaultInput"], "mic");
    EXPECT_EQ((*answer)["inputs"].size(), 1u);
    EXPECT_TRUE((*answer)["outputs"].empty());
}

}  // namespace
}  // namespace quarn::audio
