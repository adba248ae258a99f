#pragma once
// Download hosts and the published files' digests, chosen when the program is configured (CMake
// cache variables of the same names).

#include <string_view>

namespace quarn::local_transcription {

inline constexpr std::string_view kModelHubHost = QUARN_MODEL_HUB_HOST;
inline constexpr std::string_view kGithubHost = QUARN_GITHUB_HOST;
inline constexpr std::string_view kWhisperGgmlRepository = QUARN_WHISPER_GGML_REPOSITORY;

inline constexpr std::string_view kSha256WhisperSmall = QUARN_SHA256_WHISPER_SMALL;
inline constexpr std::string_view kSha256WhisperMedium = QUARN_SHA256_WHISPER_MEDIUM;
inline constexpr std::string_view kSha256WhisperLargeV3Turbo = QUARN_SHA256_WHISPER_LARGE_V3_TURBO;
inline constexpr std::string_view kSha256VibeasrEncoder = QUARN_SHA256_VIBEASR_ENCODER;
inline constexpr std::string_view kSha256VibeasrLm = QUARN_SHA256_VIBEASR_LM;
inline constexpr std::string_view kSha256SpeakerCampplus = QUARN_SHA256_SPEAKER_CAMPPLUS;

}  // namespace quarn::local_transcription
