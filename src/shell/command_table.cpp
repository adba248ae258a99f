/*
 * Defines the fixed command table and its lookups. listed_commands spells out every command as a
 * row built from small helpers that pair a parameter kind with its body key and, for state and
 * record parameters, a type name. build_table then sets waits_outside on each sync command named
 * in kWaitsOutside and panics if a name is missing from the table or names an async command.
 * command_table builds the table once, on its first call, into a function-local static, and
 * find_command searches it by exact name.
 */
#include "shell/command_table.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/thread.h"

namespace quarn::shell {
namespace {

using K = ParamKind;
// Short names so each row reads as name, kind, parameters, subsystem.
constexpr auto sync = CommandKind::sync;
constexpr auto async = CommandKind::async;

// Host-supplied parameters: app, window and raw_request keep a fixed key, and the listing shows
// them only by type, as "[app]", "[window]" and "[request]", since no caller sends them.
ParamSpec app() { return {K::app, "app"}; }
ParamSpec window() { return {K::window, "window"}; }
ParamSpec raw_request() { return {K::raw_request, "request"}; }
// state, record and record_list take the type name as a third field; the other helpers leave
// type_name empty, so their listing entries carry no typeName.
ParamSpec state(std::string_view key, std::string_view type) { return {K::state, key, type}; }
ParamSpec channel(std::string_view key) { return {K::channel, key}; }
ParamSpec text(std::string_view key) { return {K::text, key}; }
ParamSpec text_opt(std::string_view key) { return {K::text_optional, key}; }
ParamSpec boolean(std::string_view key) { return {K::boolean, key}; }
ParamSpec boolean_opt(std::string_view key) { return {K::boolean_optional, key}; }
ParamSpec integer(std::string_view key) { return {K::integer, key}; }
ParamSpec port(std::string_view key) { return {K::port, key}; }
ParamSpec number(std::string_view key) { return {K::number, key}; }
ParamSpec number_opt(std::string_view key) { return {K::number_optional, key}; }
ParamSpec count_opt(std::string_view key) { return {K::count_optional, key}; }
ParamSpec json(std::string_view key) { return {K::json, key}; }
ParamSpec json_opt(std::string_view key) { return {K::json_optional, key}; }
ParamSpec text_list(std::string_view key) { return {K::text_list, key}; }
ParamSpec bytes(std::string_view key) { return {K::bytes, key}; }
ParamSpec record(std::string_view key, std::string_view type) { return {K::record, key, type}; }
ParamSpec record_list(std::string_view key, std::string_view type) { return {K::record_list, key, type}; }

// Shared state parameters used by many rows. inspiration_voice_start names the same
// LiveTranslationManager type under the key "live" instead of going through live_state, so its
// listing shows "[live: LiveTranslationManager]".
ParamSpec live_state() { return state("state", "LiveTranslationManager"); }
ParamSpec card_manager() { return state("manager", "RecordingCardManager"); }
ParamSpec detector() { return state("handle", "MeetingDetectorHandle"); }

// Sync commands that may wait on something outside Quarn, by what they wait on.
constexpr std::string_view kWaitsOutside[] = {
    // the keyring, which may first ask the user to unlock it
    "secure_set_secret", "secure_get_secret", "secure_delete_secret", "secure_update_vault_entry",
    "webdav_config_get", "webdav_set_password", "feishu_config_get", "feishu_config_save", "feishu_config_reset",
    "feishu_bot_start", "bot_config_get", "bot_config_save", "bot_reset", "bot_start", "desktop_mcp_get",
    // the sound server
    "live_translation_audio_devices", "inspiration_voice_start",
    // the file manager, reached over D-Bus
    "open_logs_folder", "storage_reveal",
};

// Each row is name, kind, parameters in the order the handler receives them, the owning subsystem
// (1 to 11), and on four rows a fifth field true for in_dispatcher
// (live_translation_open_privacy_pane, live_translation_permissions, bot_stop and feishu_state).
// waits_outside stays false here and is set only by build_table. Row order is the order
// command_listing prints; the numbered group comments are for reading only. Lookups take the first
// row with a given name, so a second row with the same name would never be found.
std::vector<CommandSpec> listed_commands() {
    // A row with an empty parameter list, such as window_effects_mode, takes neither host values
    // nor front-end arguments.
    return {
        // 1: application shell
        {"get_app_info", sync, {app()}, 1},
        {"open_about_window", sync, {app(), text_opt("title")}, 1},
        {"open_feedback_window", sync, {app(), text_opt("title")}, 1},
        {"set_compact_window_mode", sync, {app(), boolean("active")}, 1},
        {"window_effects_mode", sync, {}, 1},
        {"open_logs_folder", sync, {app()}, 1},
        {"diagnostics_read_logs", async, {app(), count_opt("maxBytes")}, 1},
        {"diagnostics_prepare_report", async,
         {app(), text("markdown"), text_list("attachments"), boolean("includeLogs")}, 1},

        // 2: local records, storage and secrets
        {"secure_set_secret", sync, {app(), text("account"), text("value")}, 2},
        {"secure_get_secret", sync, {app(), text("account")}, 2},
        {"secure_delete_secret", sync, {app(), text("account")}, 2},
        {"secure_update_vault_entry", sync, {app(), text("account"), text_opt("value")}, 2},
        {"todo_list", sync, {app()}, 2},
        {"todo_save", sync, {app(), json("todo")}, 2},
        {"todo_delete", sync, {app(), text("id")}, 2},
        {"todo_add_to_calendar", async,
         {app(), text("todoId"), text("title"), text_opt("sourceTitle"), text("startAt"), text("endAt"),
          boolean("confirmed")},
         2},
        {"attachment_save", async, {text("url"), text("path")}, 2},
        {"attachment_text", async, {text("url")}, 2},
        {"storage_usage", sync, {app()}, 2},
        {"storage_clear", sync, {app(), text("category")}, 2},
        {"storage_reveal", sync, {app(), text("category")}, 2},

        // 3: audio capture and meeting detection
        {"meeting_detector_get_state", sync, {detector()}, 3},
        {"meeting_detector_set_config", sync, {detector(), record("config", "DetectorConfig")}, 3},

        // 4: live session and translation
        {"live_translation_audio_devices", sync, {}, 4},
        {"live_translation_discard", sync, {app(), live_state(), text("sessionId")}, 4},
        {"live_translation_discard_recovery", sync, {app(), live_state(), text("sessionId")}, 4},
        {"live_translation_expand_island", sync, {app(), boolean("expand")}, 4},
        {"live_translation_finalize_local", sync, {app(), text("sessionId"), boolean("synced")}, 4},
        {"live_translation_hide_island", sync, {app()}, 4},
        {"live_translation_hide_main", sync, {app(), live_state()}, 4},
        {"live_translation_open_privacy_pane", sync, {text("kind")}, 4, true},
        {"live_translation_pause", async, {app(), live_state()}, 4},
        {"live_translation_permissions", sync, {app()}, 4, true},
        {"live_translation_recover", async, {app(), live_state(), text("sessionId")}, 4},
        {"live_translation_recoveries", sync, {app(), live_state()}, 4},
        {"live_translation_reprocess", async, {app(), live_state(), text("sessionId")}, 4},
        {"live_translation_request_permission", sync, {app(), text("kind")}, 4},
        {"live_translation_resume", async, {app(), live_state(), record("request", "ResumeRequest")}, 4},
        {"live_translation_set_cloud_file_id", sync, {app(), text("sessionId"), text("cloudFileId")}, 4},
        {"live_translation_set_mode", async, {app(), live_state(), record("request", "SetModeRequest")}, 4},
        {"live_translation_show_main", sync, {app()}, 4},
        {"live_translation_show_subtitles", sync, {app(), boolean("show")}, 4},
        {"live_translation_start", async, {app(), live_state(), record("request", "StartRequest")}, 4},
        {"live_translation_state", sync, {live_state()}, 4},
        {"live_translation_stop", async, {app(), live_state()}, 4},
        {"live_translation_update_tray", sync, {app(), record("payload", "TrayUpdatePayload")}, 4},

        // 5: local transcription
        {"local_stt_config_get", sync, {app()}, 5},
        {"local_stt_config_save", sync, {app(), record("config", "TranscribeConfig")}, 5},
        {"local_stt_delete_model", async, {app(), state("state", "AppState"), text("provider"), text("modelId")}, 5},
        {"local_stt_download_model", async, {app(), state("state", "AppState"), text("provider"), text("modelId")}, 5},
        {"local_stt_download_sources_get", sync, {app()}, 5},
        {"local_stt_download_sources_save", sync, {app(), json("sources")}, 5},
        {"local_stt_model_status", sync, {app()}, 5},
        {"local_stt_setup_status", sync, {app()}, 5},
        {"local_transcription_audio_url", sync, {app(), text("id")}, 5},
        {"local_transcription_create_voiceprint", async, {app(), json("input")}, 5},
        {"local_transcription_delete", sync, {app(), text("id")}, 5},
        {"local_transcription_delete_hotword_package", sync, {app(), text("id")}, 5},
        {"local_transcription_delete_voiceprint", sync, {app(), text("id")}, 5},
        {"local_transcription_get", sync, {app(), text("id")}, 5},
        {"local_transcription_list", sync, {app()}, 5},
        {"local_transcription_list_hotword_packages", sync, {app()}, 5},
        {"local_transcription_list_voiceprints", sync, {app()}, 5},
        {"local_transcription_retry", async, {app(), text("id"), json_opt("options")}, 5},
        {"local_transcription_save_hotword_package", sync, {app(), json("pkg")}, 5},
        {"local_transcription_start", async, {app(), text("audioPath"), json_opt("options")}, 5},
        {"local_transcription_track_audio_url", sync, {app(), text("id"), text("file")}, 5},
        {"local_transcription_transcribe", async, {app(), text("audioPath"), json_opt("options")}, 5},
        {"local_transcription_update_voiceprint", sync, {app(), json("voiceprint")}, 5},
        {"local_voiceprint_backend_status", sync, {app()}, 5},

        // 6: recording card
        {"recording_card_cancel_download", async, {card_manager()}, 6},
        {"recording_card_connect", async, {card_manager(), record("device", "DiscoveredDevice")}, 6},
        {"recording_card_delete_file", async, {card_manager(), integer("sn"), text("name")}, 6},
        {"recording_card_disconnect", async, {card_manager()}, 6},
        {"recording_card_download", async,
         {card_manager(), integer("sn"), text("name"), integer("size"), integer("frameBytes"), boolean("autoDelete")},
         6},
        {"recording_card_list_files", async, {card_manager()}, 6},
        {"recording_card_query", async, {card_manager(), text("kind")}, 6},
        {"recording_card_record", async, {card_manager(), text("action"), text_opt("mode")}, 6},
        {"recording_card_scan_start", async, {card_manager()}, 6},
        {"recording_card_scan_stop", async, {card_manager()}, 6},
        {"recording_card_set_live_feed", async, {card_manager(), boolean("enabled")}, 6},
        {"recording_card_set_manufacturer_code", async, {card_manager(), text("code")}, 6},
        {"recording_card_state", async, {card_manager()}, 6},
        {"recording_card_transcribe_source", async, {app(), text("name"), integer("sn"), integer("frameBytes")}, 6},

        // 7: inspiration notes
        {"inspiration_audio_url", sync, {app(), text("id")}, 7},
        {"inspiration_capture_from_iphone", sync, {}, 7},
        {"inspiration_cloud_bind", sync, {app(), text("userId"), text("apiBase")}, 7},
        {"inspiration_cloud_status", sync, {app()}, 7},
        {"inspiration_cloud_sync", async, {app(), text("token")}, 7},
        {"inspiration_cloud_unbind", sync, {app()}, 7},
        {"inspiration_delete", async, {app(), text("id")}, 7},
        {"inspiration_image_url", sync, {app(), text("id"), text("file")}, 7},
        {"inspiration_list", sync, {app()}, 7},
        {"inspiration_save", async, {app(), json("inspiration")}, 7},
        {"inspiration_stage_image", sync, {app(), raw_request()}, 7},
        {"inspiration_stage_image_from_clipboard", async, {app()}, 7},
        {"inspiration_stage_image_from_path", async, {app(), text("path")}, 7},
        {"inspiration_transcribe", async, {app(), text("id")}, 7},
        {"inspiration_voice_cancel", async, {app()}, 7},
        {"inspiration_voice_start", sync, {app(), state("live", "LiveTranslationManager")}, 7},
        {"inspiration_voice_state", sync, {}, 7},
        {"inspiration_voice_stop", async, {app()}, 7},

        // 8: audio editor
        {"audio_editor_cancel", sync, {}, 8},
        {"audio_editor_enhance_voice", async, {app(), text("source"), text_opt("outName"), boolean_opt("overwrite")}, 8},
        {"audio_editor_ensure_runtime", async, {app()}, 8},
        {"audio_editor_merge", async, {app(), text_list("sources"), text_opt("outName")}, 8},
        {"audio_editor_remove_silence", async,
         {app(), text("source"), number_opt("thresholdDb"), number_opt("minSilenceSec"), number_opt("paddingSec"),
          text_opt("outName"), boolean_opt("overwrite")},
         8},
        {"audio_editor_status", sync, {app()}, 8},
        {"audio_editor_trim", async,
         {app(), text("source"), number("startSec"), number("endSec"), text_opt("outName"), boolean_opt("overwrite")},
         8},

        // 9: sync and export
        {"sync_upload_audio_size", sync, {app(), text("recordId")}, 9},
        {"sync_upload_put_signed_file", async, {app(), record("put", "SignedOssPut")}, 9},
        {"vault_config_get", sync, {app()}, 9},
        {"vault_config_save", sync, {app(), record("config", "VaultConfig")}, 9},
        {"vault_default_path", sync, {app()}, 9},
        {"vault_read_note", sync, {app(), text("fileId")}, 9},
        {"vault_remove_note", sync, {app(), text("fileId")}, 9},
        {"vault_write_note", sync, {app(), record("note", "VaultNote")}, 9},
        {"vault_write_notes", async, {app(), record_list("notes", "VaultNote")}, 9},
        {"webdav_config_get", sync, {app()}, 9},
        {"webdav_config_save", sync, {app(), record("config", "WebdavConfig")}, 9},
        {"webdav_put_notes", async, {app(), record_list("notes", "VaultNote")}, 9},
        {"webdav_set_password", sync, {app(), text("password")}, 9},
        {"webdav_sync_now", async, {app(), state("state", "AppState"), json("settingsBundle")}, 9},
        {"webdav_test_connection", async, {app(), record("config", "WebdavConfig"), text_opt("password")}, 9},

        // 10: Feishu bot
        {"bot_config_get", sync, {app(), text("channel")}, 10},
        {"bot_config_save", sync, {app(), text("channel"), json("config"), text_opt("secret")}, 10},
        {"bot_reset", sync, {app(), text("channel")}, 10},
        {"bot_start", sync, {app(), text("channel")}, 10},
        {"bot_state", sync, {app(), text("channel")}, 10},
        {"bot_stop", sync, {app(), text("channel"), text_opt("reason")}, 10, true},
        {"feishu_bot_start", sync, {app()}, 10},
        {"feishu_bot_stop", sync, {app()}, 10},
        {"feishu_config_get", sync, {app()}, 10},
        {"feishu_config_reset", sync, {app()}, 10},
        {"feishu_config_save", sync, {app(), record("config", "FeishuConfig"), text_opt("secret")}, 10},
        {"feishu_list_chats", async, {app()}, 10},
        {"feishu_register_begin", async, {app(), text_opt("name"), text_opt("desc")}, 10},
        {"feishu_register_cancel", sync, {app()}, 10},
        {"feishu_register_poll", async, {app()}, 10},
        {"feishu_reply_markdown", async, {app(), text("messageId"), text("markdown")}, 10},
        {"feishu_reply_text", async, {app(), text("messageId"), text("text")}, 10},
        {"feishu_send_summary_card", async, {app(), text("title"), text("summary"), text_opt("fileId")}, 10},
        {"feishu_send_text", async, {app(), text("text"), text_opt("chatId")}, 10},
        {"feishu_state", sync, {app()}, 10, true},
        {"feishu_stream_finish", async, {app(), text("cardId"), text("markdown"), integer("sequence")}, 10},
        {"feishu_stream_push", async, {app(), text("cardId"), text("markdown"), integer("sequence")}, 10},
        {"feishu_stream_start", async, {app(), text("replyTo"), text("markdown")}, 10},
        {"feishu_test_connection", async, {app()}, 10},
        {"feishu_update_markdown_card", async, {app(), text("messageId"), text("markdown")}, 10},

        // 11: agent integrations
        {"desktop_mcp_complete", sync,
         {window(), state("state", "DesktopMcpState"), text("requestId"), json("result")}, 11},
        {"desktop_mcp_configure", async,
         {app(), window(), state("state", "DesktopMcpState"), boolean("enabled"), port("port"), boolean("rotate")},
         11},
        {"desktop_mcp_get", sync, {app(), window(), state("state", "DesktopMcpState")}, 11},
        {"workbuddy_acp_close", async, {window(), state("state", "WorkBuddyAcpState"), text("handle")}, 11},
        {"workbuddy_acp_open", async,
         {window(), state("state", "WorkBuddyAcpState"), text("url"), text("token"), channel("onEvent")}, 11},
        {"workbuddy_acp_post", async, {window(), state("state", "WorkBuddyAcpState"), text("handle"), text("body")},
         11},
        {"workbuddy_cloud_resource", async, {text("url"), text("token"), boolean("binary")}, 11},
        {"workbuddy_cloud_save_bytes", async, {bytes("bytes"), text("path")}, 11},
        {"workbuddy_openapi", async, {record("req", "WorkBuddyRelayRequest")}, 11},
    };
}

// Runs once, from command_table's static initialization. Each name in kWaitsOutside must match a
// sync row exactly: "secure_set_secret" marks that row, while a name that is absent, or that names
// an async row such as diagnostics_read_logs, panics with "diagnostics_read_logs is not a sync
// command of the table" on the first call to command_table.
std::vector<CommandSpec> build_table() {
    std::vector<CommandSpec> table = listed_commands();
    for (std::string_view name : kWaitsOutside) {
        // The projection compares each row's name as a string_view, so the match is exact and
        // case-sensitive, and only the first matching row is marked.
        auto found = std::ranges::find(table, name, &CommandSpec::name);
        // Both failures share one message: a missing name and an async command are reported the
        // same way.
        if (found == table.end() || found->kind != sync)
            core::panic(fmt::format("{} is not a sync command of the table", name));
        // The flag is set on the local vector before it is returned, so the stored table already
        // carries every mark.
        found->waits_outside = true;
    }
    return table;
}

}  // namespace

// Decides whether a parameter is read from the call's body: only app, window, state and
// raw_request are supplied by the host, and the default case counts every other kind as a
// front-end argument. param_json uses this for the listing's "from" member.
bool is_front_end_argument(ParamKind kind) {
    switch (kind) {
        case K::app:
        case K::window:
        case K::state:
        case K::raw_request:
            return false;
        default:
            return true;
    }
}

std::span<const CommandSpec> command_table() {
    // A function-local static, so the table is built at most once, even if first called from
    // several threads at the same time; a panic in build_table surfaces on that first call. The
    // returned span views this static vector and stays valid for the rest of the program.
    static const std::vector<CommandSpec> table = build_table();
    return table;
}

const CommandSpec* find_command(std::string_view name) {
    auto table = command_table();
    // A linear search over the whole table on every call; the returned pointer points into the
    // static table, is never owned by the caller, and is null for an unknown name.
    auto found = std::ranges::find(table, name, &CommandSpec::name);
    return found == table.end() ? nullptr : &*found;
}

}  // namespace quarn::shell
