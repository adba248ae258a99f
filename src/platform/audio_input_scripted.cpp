/*
 * Fakes the microphone for tests. The device, its streams and the test-facing calls share one
 * State, where play records the playing stream and its callbacks. deliver and fail_stream fetch
 * the current callback under the state mutex, then run it on the test's thread while holding
 * callback_mutex. A stream's destructor also takes callback_mutex, so destruction waits for a
 * running callback. The two locks are always taken callback_mutex first, then mutex.
 */
#include "platform/audio_input_scripted.h"

#include <mutex>

namespace quarn::platform {

struct ScriptedAudioInput::State {
    mutable std::mutex mutex;  // guards everything but the callbacks' run
    // Held while a callback runs, so that a stream's destruction waits for it.
    std::mutex callback_mutex;
    InputConfig config;
    Faults faults;
    std::size_t built = 0;
    // Stream ids start at 1 so that 0 can mean no stream plays.
    std::uint64_t playing_stream = 0;  // 0: none
    std::uint64_t next_stream = 1;
    InputDataCallback data;
    InputErrorCallback error;
};

namespace {

class ScriptedStream final : public InputStream {
public:
    ScriptedStream(std::shared_ptr<ScriptedAudioInput::State> state, std::uint64_t id, InputDataCallback data,
                   InputErrorCallback error)
        : m_state(std::move(state)), m_id(id), m_data(std::move(data)), m_error(std::move(error)) {}
    // Only the playing stream clears the callbacks; destroying an older, superseded stream leaves
    // the current one alone.
    ~ScriptedStream() override {
        std::lock_guard callbacks(m_state->callback_mutex);
        std::lock_guard lock(m_state->mutex);
        if (m_state->playing_stream == m_id) {
            m_state->playing_stream = 0;
            m_state->data = nullptr;
            m_state->error = nullptr;
        }
    }
    // A later play on another stream replaces the playing one, so deliveries go to the most recent
    // player.
    Result<void> play() override {
        std::lock_guard lock(m_state->mutex);
        if (m_state->faults.play) return fail(*m_state->faults.play);
        m_state->playing_stream = m_id;
        m_state->data = m_data;
        m_state->error = m_error;
        return {};
    }

private:
    std::shared_ptr<ScriptedAudioInput::State> m_state;
    std::uint64_t m_id;
    InputDataCallback m_data;
    InputErrorCallback m_error;
};

class ScriptedDevice final : public InputDevice {
public:
    explicit ScriptedDevice(std::shared_ptr<ScriptedAudioInput::State> state) : m_state(std::move(state)) {}
    Result<InputConfig> default_config() override {
        std::lock_guard lock(m_state->mutex);
        if (m_state->faults.config) return fail(*m_state->faults.config);
        return m_state->config;
    }
    // The requested config is ignored, and built counts only builds that succeed.
    Result<std::unique_ptr<InputStream>> build_stream(const InputConfig&, InputDataCallback data,
                                                      InputErrorCallback error) override {
        std::lock_guard lock(m_state->mutex);
        if (m_state->faults.build) return fail(*m_state->faults.build);
        ++m_state->built;
        return std::make_unique<ScriptedStream>(m_state, m_state->next_stream++, std::move(data), std::move(error));
    }

private:
    std::shared_ptr<ScriptedAudioInput::State> m_state;
};

template <typename Sample>
bool deliver_block(ScriptedAudioInput::State& state, const std::vector<Sample>& samples) {
    // The lock is held across the callback, so the callback must not destroy its stream or call
    // deliver or fail_stream, which would relock it on the same thread.
    std::lock_guard callbacks(state.callback_mutex);
    InputDataCallback data;
    {
        std::lock_guard lock(state.mutex);
        data = state.data;
    }
    // Returns false when nothing plays, including after the playing stream was destroyed.
    if (!data) return false;
    data(std::span<const Sample>(samples));
    return true;
}

}  // namespace

ScriptedAudioInput::ScriptedAudioInput() : m_state(std::make_shared<State>()) {}
ScriptedAudioInput::~ScriptedAudioInput() = default;

void ScriptedAudioInput::set_config(InputConfig config) {
    std::lock_guard lock(m_state->mutex);
    m_state->config = config;
}

void ScriptedAudioInput::set_faults(Faults faults) {
    std::lock_guard lock(m_state->mutex);
    m_state->faults = std::move(faults);
}

bool ScriptedAudioInput::deliver(const std::vector<std::int16_t>& samples) { return deliver_block(*m_state, samples); }
bool ScriptedAudioInput::deliver(const std::vector<std::uint16_t>& samples) { return deliver_block(*m_state, samples); }
bool ScriptedAudioInput::deliver(const std::vector<float>& samples) { return deliver_block(*m_state, samples); }

bool ScriptedAudioInput::fail_stream(const std::string& text) {
    std::lock_guard callbacks(m_state->callback_mutex);
    InputErrorCallback error;
    {
        std::lock_guard lock(m_state->mutex);
        error = m_state->error;
    }
    if (!error) return false;
    error(text);
    return true;
}

bool ScriptedAudioInput::playing() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->playing_stream != 0;
}

std::size_t ScriptedAudioInput::built() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->built;
}

std::shared_ptr<InputDevice> ScriptedAudioInput::default_input_device() {
    std::lock_guard lock(m_state->mutex);
    // With no_device set, no device is returned; otherwise each call makes a new device over the
    // same State.
    if (m_state->faults.no_device) return nullptr;
    return std::make_shared<ScriptedDevice>(m_state);
}

}  // namespace quarn::platform
