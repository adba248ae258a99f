#pragma once
// Copying one recording off the card: the start and cancel commands, the data packets (a 6-byte
// or 4-byte header, or none), progress at most every 250 ms, and the end, which keeps the raw
// bytes as `{name}-{sn}.opus` and the decoded audio as `{name}-{sn}.wav` in the card's folder of
// the card-recordings media folder. Decoding and writing run on the blocking pool, so the session
// goes on routing the card's notifications meanwhile.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "platform/paths.h"
#include "recording_card/protocol.h"
#include "recording_card/records.h"

namespace quarn::recording_card {

struct CardSession;

// Data beyond this ends the transfer: neither a size of 0 nor a wrong one lets memory grow
// without bound.
inline constexpr std::size_t kMaxTransferBytes = 256u << 20;

struct TransferContext {
    std::int64_t sn = 0;
    std::string name;
    std::int64_t size = 0;
    std::int64_t frame_bytes = 80;
    bool auto_delete = false;
    Bytes data;
    core::SteadyTime progress_clock;
    bool filect = true;  // protocol version 16 or more
};

namespace transfer {

Bytes start_command(bool filect, std::int64_t sn, bool auto_delete);
Bytes cancel_command(bool filect, std::int64_t sn);

}  // namespace transfer

// A card's file name before it becomes part of a path: not empty, at most 200 bytes, no "/" or
// "\", no control character, not "." or "..".
Result<void> check_file_name(std::string_view name);

// The folder of one card's downloads inside the card-recordings folder.
std::string card_folder_name(std::string_view card_id);
// Where `{name}-{sn}.opus` of an earlier download lies: the card-recordings folder itself or a
// card's folder in it, the most recent when several cards have one.
Result<std::filesystem::path> find_downloaded_opus(const platform::Paths& paths, std::string_view name, std::int64_t sn);

// The packet step of one value that is not a card message while a transfer runs.
void transfer_packet(CardSession& session, const Bytes& value);
// The card's "filecmd" message: status 0 finishes the running transfer, any other fails it.
void handle_transfer_end(CardSession& session, const protocol::DeviceMessage& message);
// Writes the files (without an error) on the blocking pool, then stores and sends the final state.
void finish_transfer(CardSession& session, TransferContext context, std::optional<std::string> error);

// Stores the state in the session's state and sends it as a "transfer" event.
void report_transfer(CardSession& session, const TransferState& transfer);

TransferState transfer_state(const TransferContext& context, bool finished, std::optional<std::string> error);

// recording_card_transcribe_source's body: the WAV made again from the stored Opus file.
Result<std::string> rebuild_wav(const platform::Paths& paths, std::string_view name, std::int64_t sn,
                                std::int64_t frame_bytes);

}  // namespace quarn::recording_card
