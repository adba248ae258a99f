// The requests that start and change a session, and its folder's session.json.

#include "live_translation/session_lifecycle.h"

namespace quarn::live_translation {

// Decoding fails when any required key is missing or has the wrong type; keys declared optional
// may be absent.
Result<void> decode(const json::Value& value, StartRequest& request) {
    return json::decode_struct(
        value, "StartRequest",
        {json::required("sessionId", request.session_id), json::required("title", request.title),
         json::required("sourceLanguage", request.source_language), json::required("targetLanguage", request.target_language),
         json::required("epoch", request.epoch), json::required("connections", request.connections),
         json::optional("audioSources", request.audio_sources), json::optional("micDeviceId", request.mic_device_id),
         json::optional("systemDeviceId", request.system_device_id), json::optional("dualChannel", request.dual_channel),
         json::optional("voiceEnhancement", request.voice_enhancement)});
}

// A resume names only the session, the new epoch and the connections; the languages stay as they
// were.
Result<void> decode(const json::Value& value, ResumeRequest& request) {
    return json::decode_struct(value, "ResumeRequest",
                               {json::required("sessionId", request.session_id), json::required("epoch", request.epoch),
                                json::required("connections", request.connections)});
}

// A mode change must repeat both languages as well as the epoch and the connections.
Result<void> decode(const json::Value& value, SetModeRequest& request) {
    return json::decode_struct(
        value, "SetModeRequest",
        {json::required("sessionId", request.session_id), json::required("sourceLanguage", request.source_language),
         json::required("targetLanguage", request.target_language), json::required("epoch", request.epoch),
         json::required("connections", request.connections)});
}

// Reads every key that recovery_manifest_text writes, so a written manifest decodes again;
// provider may be absent.
Result<void> decode(const json::Value& value, RecoveryManifest& manifest) {
    return json::decode_struct(
        value, "RecoveryManifest",
        {json::required("sessionId", manifest.session_id), json::required("title", manifest.title),
         json::required("sourceLanguage", manifest.source_language), json::required("targetLanguage", manifest.target_language),
         json::required("startedAt", manifest.started_at), json::optional("provider", manifest.provider)});
}

std::string recovery_manifest_text(const RecoveryManifest& manifest) {
    // The ordered JSON keeps the keys in insertion order, so the file lists them as written here.
    OrderedJson text{{"sessionId", manifest.session_id},
                     {"title", manifest.title},
                     {"sourceLanguage", manifest.source_language},
                     {"targetLanguage", manifest.target_language},
                     {"startedAt", manifest.started_at}};
    if (manifest.provider) text["provider"] = *manifest.provider;
    // Two-space indent, non-ASCII text written as is, and invalid UTF-8 replaced instead of
    // raising an error.
    return text.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace quarn::live_translation
