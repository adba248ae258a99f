/*
 * Exposes build-time settings as string_view constants: the host and repository names used for
 * downloads, and the SHA-256 digests expected for the published model and runtime files. Each
 * value comes from a macro the build defines, so this header compiles only where those macros
 * exist. default_download_sources copies the hosts and the Whisper repository. Digests count only
 * after is_known_digest accepts them.
 */
#pragma once
// Download hosts and the published files' digests, chosen when the program is configured (CMake
// cache variables of the same names).

#include <string_view>

namespace quarn::local_transcription {

inline constexpr std::string_view kModelHubHost = QUARN_MODEL_HUB_HOST;
inline constexpr std::string_view kModelMirrorHost = QUARN_MODEL_MIRROR_HOST;
inline constexpr std::string_view kSecondHubHost = QUARN_SECOND_HUB_HOST;
inline constexpr std::string_view kRegionServiceHost = QUARN_REGION_SERVICE_HOST;
inline constexpr std::string_view kSecondRegionServiceHost = QUARN_SECOND_REGION_SERVICE_HOST;
inline constexpr std::string_view kGithubHost = QUARN_GITHUB_HOST;
inline constexpr std::string_view kGithubProxyHost = QUARN_GITHUB_PROXY_HOST;
inline constexpr std::string_view kSecondGithubProxyHost = QUARN_SECOND_GITHUB_PROXY_HOST;
inline constexpr std::string_view kRuntimeServerHost = QUARN_RUNTIME_SERVER_HOST;
inline constexpr std::string_view kRuntimeRepository = QUARN_RUNTIME_REPOSITORY;
inline constexpr std::string_view kWhisperGgmlRepository = QUARN_WHISPER_GGML_REPOSITORY;

// digest_names reports a build digest that fails is_known_digest as none, so a user digest is
// needed for that file.
inline constexpr std::string_view kSha256WhisperSmall = QUARN_SHA256_WHISPER_SMALL;
inline constexpr std::string_view kSha256WhisperMedium = QUARN_SHA256_WHISPER_MEDIUM;
inline constexpr std::string_view kSha256WhisperLargeV3Turbo = QUARN_SHA256_WHISPER_LARGE_V3_TURBO;
inline constexpr std::string_view kSha256VibeasrEncoder = QUARN_SHA256_VIBEASR_ENCODER;
inline constexpr std::string_view kSha256VibeasrLm = QUARN_SHA256_VIBEASR_LM;
inline constexpr std::string_view kSha256SpeakerCampplus = QUARN_SHA256_SPEAKER_CAMPPLUS;
inline constexpr std::string_view kSha256SttRuntime = QUARN_SHA256_STT_RUNTIME;

}  // namespace quarn::local_transcription
