# The module layers, from the bottom up (docs/ARCHITECTURE.md tells what each holds). A module
# declares dependencies only on modules of a lower layer or of its own; modules of one layer (the
# features) depend on one another only without cycles. A new module gets its line here first.
quarn_layer(1 core)
quarn_layer(2 logging)
quarn_layer(3 platform)
quarn_layer(4 net)
quarn_layer(5 store)
quarn_layer(6 config)
quarn_layer(7 host)
quarn_layer(8 shell)
quarn_layer(9 storage audio meeting_detector vault webdav sync_upload python_bridge stt local_transcription
           live_translation local_media secure_storage windows diagnostics desktop_mcp recording_card inspiration inspiration_cloud
           audio_editor feishu workbuddy updater)
quarn_layer(10 gtk_host)
quarn_layer(11 app)
