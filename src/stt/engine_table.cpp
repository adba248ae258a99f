// The engine table: one engine per ProviderConfig variant, in variant order. Four engines run only
// on macOS and refuse at once here, naming the engines to use instead.

#include <array>

#include <nlohmann/json.hpp>

#include "stt/funasr.h"
#include "stt/stt.h"

namespace quarn::stt {
namespace {

class UnavailableEngine final : public SttEngine {
public:
    constexpr UnavailableEngine(std::string_view key, std::string_view refusal) : m_key(key), m_refusal(refusal) {}
    std::string_view name() const override { return m_key; }
    Result<SttOutput> transcribe(const platform::Paths&, const SttRequest&) const override {
        return fail(std::string(m_refusal));
    }

private:
    std::string_view m_key;
    std::string_view m_refusal;
};

const UnavailableEngine kMlx{"mlx", "MLX 引擎仅支持 macOS（Apple Silicon）。请在设置中改用 FunASR / Whisper。"};
const UnavailableEngine kQwen3{"qwen3",
                               "Qwen3-ASR（MLX）引擎仅支持 macOS（Apple Silicon）。请在设置中改用 Whisper / VibeVoice。"};
const UnavailableEngine kMoss{"moss",
                              "MOSS 转写引擎（MLX）仅支持 macOS（Apple Silicon）。请在设置中改用 Whisper / VibeVoice。"};
const UnavailableEngine kWhisperX{"whisperx", "WhisperX 引擎目前仅支持 macOS。请在设置中改用其他引擎。"};
const FunasrEngine kFunasr{};

}  // namespace

const SttEngine& engine_for(const ProviderConfig& config) {
    const std::array<const SttEngine*, std::variant_size_v<ProviderConfig>> table = {
        &kFunasr, &whisper_engine(), &vibevoice_engine(), &kMlx, &kQwen3, &kMoss, &kWhisperX};
    return *table[config.index()];
}

}  // namespace quarn::stt
