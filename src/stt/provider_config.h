#pragma once
// Which offline engine transcribes and with which options: ProviderConfig, one engine's settings
// tagged by its engine key, and TranscribeConfig, a default plus one entry per language. One JSON
// form (snake_case keys) serves the configuration file, the commands and the stored records.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace quarn::stt {

using Json = nlohmann::json;

enum class WhisperModel { small_q5_1, medium_q5_0, large_v3_turbo_q5_0 };
// "small-q5_1", "medium-q5_0", "large-v3-turbo-q5_0".
std::string_view whisper_model_name(WhisperModel model);

struct FunasrProviderConfig {
    std::optional<std::uint64_t> expected_speakers{};
    std::optional<std::string> hotword_package_id{};
    bool operator==(const FunasrProviderConfig&) const = default;
};
struct WhisperProviderConfig {
    WhisperModel model = WhisperModel::large_v3_turbo_q5_0;
    bool campp_diarization = false;
    std::optional<std::uint64_t> expected_speakers{};
    std::optional<std::string> hotword_package_id{};
    bool operator==(const WhisperProviderConfig&) const = default;
};
struct VibeVoiceProviderConfig {
    std::optional<std::string> hotword_package_id{};
    bool operator==(const VibeVoiceProviderConfig&) const = default;
};
struct MlxProviderConfig {
    std::optional<std::string> model{};
    std::optional<std::string> hotword_package_id{};
    bool operator==(const MlxProviderConfig&) const = default;
};
struct Qwen3ProviderConfig {
    std::optional<std::string> model{};
    std::optional<std::string> hotword_package_id{};
    bool operator==(const Qwen3ProviderConfig&) const = default;
};
struct MossProviderConfig {
    std::optional<std::string> model{};
    std::optional<std::string> hotword_package_id{};
    bool operator==(const MossProviderConfig&) const = default;
};
struct WhisperXProviderConfig {
    std::optional<std::uint64_t> expected_speakers{};
    std::optional<std::string> hotword_package_id{};
    bool operator==(const WhisperXProviderConfig&) const = default;
};

// The variant index is the engine's position in the engine table.
using ProviderConfig = std::variant<FunasrProviderConfig, WhisperProviderConfig, VibeVoiceProviderConfig,
                                    MlxProviderConfig, Qwen3ProviderConfig, MossProviderConfig, WhisperXProviderConfig>;

// The tag values, which are also the engine keys, in variant order.
inline constexpr std::array<std::string_view, 7> kProviderKeys = {"funasr", "whisper", "vibeasr", "mlx",
                                                                  "qwen3",  "moss",    "whisperx"};
std::string_view provider_key(const ProviderConfig& config);
// The model a configuration runs when nothing names another: whisper's `model`, the `model` of
// qwen3 and moss when set, otherwise the engine's own model.
std::string default_model_id(const ProviderConfig& config);

// Every variant has a hotword package; funasr, whisper and whisperx also expect a speaker count.
const std::optional<std::string>& hotword_package_id(const ProviderConfig& config);
std::optional<std::string>& hotword_package_id(ProviderConfig& config);
// The variant's expected_speakers, or nullptr for a variant without one.
std::optional<std::uint64_t>* expected_speakers(ProviderConfig& config);

struct TranscribeConfig {
    std::optional<ProviderConfig> default_config{};
    std::map<std::string, ProviderConfig, std::less<>> per_language{};
    bool operator==(const TranscribeConfig&) const = default;
};

// Reading: one whole value or the first error's text.
Result<ProviderConfig> read_provider_config(const Json& value);
Result<TranscribeConfig> read_transcribe_config(const Json& value);
// From JSON text (the configuration file): the same, and a member given twice is refused.
Result<TranscribeConfig> parse_transcribe_config(std::string_view text);

// Writing: members in declared order, fields that are not set left out.
enum class TextForm { compact, indented };
std::string transcribe_config_text(const TranscribeConfig& config, TextForm form);
// The value a record keeps: the same members, as a JSON object (keys in ascending order).
Json provider_config_json(const ProviderConfig& config);
// The configuration commands' answer: the members in the order of the written texts.
nlohmann::ordered_json transcribe_config_json(const TranscribeConfig& config);

}  // namespace quarn::stt
