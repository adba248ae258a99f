/*
 * Downloads one recording from the card. It builds the start and cancel commands, strips each
 * packet's header and appends the payload to the session's TransferContext. It reports progress at
 * a limited rate. When the data is complete or the card sends its end message, a blocking task
 * writes the raw Opus file and the decoded WAV. Each state change goes through store_and_send,
 * which stores it in the session state and emits a "transfer" event. Earlier downloads can be
 * found again by name and sn so the WAV can be rebuilt.
 */
#include "recording_card/transfer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "recording_card/decode.h"
#include "recording_card/session.h"
#include "storage/storage.h"
#include "store/store.h"

namespace quarn::recording_card {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr core::Duration kProgressInterval = 250ms;
constexpr std::size_t kMaxNameBytes = 200;

std::string word(bool filect) { return filect ? "filect" : "opusfile"; }

// Reads four bytes little-endian starting at `at`; the caller must make sure at + 4 bytes exist.
std::uint32_t u32(const Bytes& value, std::size_t at) {
    return std::uint32_t{value[at]} | (std::uint32_t{value[at + 1]} << 8) | (std::uint32_t{value[at + 2]} << 16) |
           (std::uint32_t{value[at + 3]} << 24);
}

// How many header bytes the value starts with: 6, 4 or none.
std::size_t header_length(const Bytes& value) {
    if (value.size() < 7) return 0;
    const std::uint32_t sequence = u32(value, 0);
    const std::size_t length = std::size_t{value[4]} | (std::size_t{value[5]} << 8);
    // The length is bytes 4 and 5, little-endian, and must match the value's size exactly. For
    // example, 106 bytes with sequence 5 and length 100 give 6. Every other case, including values
    // under 7 bytes, counts as all payload.
    if (sequence >= 1 && sequence <= 999999 && value.size() == 6 + length) return 6;
    if (sequence == 0 && value.size() == 4 + length) return 4;
    return 0;
}

// For example, name "0001" and sn 3 give the stem "0001-3".
std::string file_stem(std::string_view name, std::int64_t sn) { return std::string(name) + "-" + std::to_string(sn); }

struct Written {
    std::string opus;
    std::string wav;
};

Result<Written> write_files(const platform::Paths& paths, const std::string& card_folder, const TransferContext& context) {
    auto media = storage::media_dir(paths, storage::MediaKind::CardRecordings);
    if (!media) return fail(media.error());
    const fs::path folder = *media / card_folder;
    std::error_code created;
    // An existing folder is not an error here; only a real failure to create it fails the write.
    fs::create_directories(folder, created);
    if (created) return fail("create dir: " + os_error_text(created));
    const std::string stem = file_stem(context.name, context.sn);
    const fs::path opus = folder / (stem + ".opus");
    const fs::path wav = folder / (stem + ".wav");
    const std::string_view raw(reinterpret_cast<const char*>(context.data.data()), context.data.size());
    // The Opus file is written before decoding, so it stays on disk even if the WAV step fails.
    if (auto stored = local_store::write_atomic(opus, raw); !stored) return fail("write opus: " + stored.error());
    TRY(write_decoded_wav(context.data, context.frame_bytes, wav));
    return Written{opus.string(), wav.string()};
}

void store_and_send(const host::AppHandle& app, CardSessionState& state, const TransferState& transfer) {
    store_transfer(state, transfer);
    OrderedJson event;
    event["type"] = "transfer";
    event["transfer"] = to_json(transfer);
    emit_card_event(app, event);
}

}  // namespace

namespace transfer {

// For example, filect with sn 7 and auto-delete gives "filect#1#7#0#1#0" before build_app_message
// wraps it.
Bytes start_command(bool filect, std::int64_t sn, bool auto_delete) {
    return protocol::build_app_message(word(filect) + "#1#" + std::to_string(sn) + "#0#" + (auto_delete ? "1" : "0") +
                                       "#0");
}

// It differs from the start command in the second field (0 instead of 1) and always sends 0 for
// auto-delete.
Bytes cancel_command(bool filect, std::int64_t sn) {
    return protocol::build_app_message(word(filect) + "#0#" + std::to_string(sn) + "#0#0#0");
}

}  // namespace transfer

Result<void> check_file_name(std::string_view name) {
    // Rejects any name that could leave the folder or break a path: separators, ".", "..", control
    // bytes and DEL, empty names, or names over 200 bytes.
    const bool bad = name.empty() || name.size() > kMaxNameBytes || name == "." || name == ".." ||
                     std::ranges::any_of(name, [](char c) {
                         const auto byte = static_cast<unsigned char>(c);
                         return c == '/' || c == '\\' || byte < 32 || byte == 127;
                     });
    if (bad) return fail("不安全的文件名 / unsafe file name: " + json::Json(std::string(name)).dump());
    return {};
}

std::string card_folder_name(std::string_view card_id) {
    std::string folder;
    for (char c : card_id)
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) folder.push_back(c);
    return folder.empty() ? "card" : folder;
}

Result<fs::path> find_downloaded_opus(const platform::Paths& paths, std::string_view name, std::int64_t sn) {
    TRY(check_file_name(name));
    auto media = TRY(storage::media_dir(paths, storage::MediaKind::CardRecordings));
    const std::string file = file_stem(name, sn) + ".opus";
    std::optional<fs::path> newest;
    fs::file_time_type newest_time{};
    // Keeps the candidate with the latest write time. Paths that are not regular files, or whose
    // time cannot be read, are skipped.
    auto consider = [&](const fs::path& candidate) {
        std::error_code error;
        if (!fs::is_regular_file(candidate, error)) return;
        const auto time = fs::last_write_time(candidate, error);
        if (error) return;
        if (!newest || time > newest_time) {
            newest = candidate;
            newest_time = time;
        }
    };
    consider(media / file);
    std::error_code error;
    // The root folder is considered first, then each subfolder. A directory error ends the walk
    // quietly and keeps whatever was found so far.
    for (fs::directory_iterator it(media, error), end; !error && it != end; it.increment(error))
        if (it->is_directory(error)) consider(it->path() / file);
    if (!newest) return fail("read opus: " + os_error_text(ENOENT));
    return *newest;
}

void report_transfer(CardSession& session, const TransferState& transfer) {
    store_and_send(session.app, *session.state, transfer);
}

TransferState transfer_state(const TransferContext& context, bool finished, std::optional<std::string> error) {
    return TransferState{context.sn,
                         context.name,
                         static_cast<std::int64_t>(context.data.size()),
                         context.size,
                         context.auto_delete,
                         finished,
                         std::move(error),
                         std::nullopt,
                         std::nullopt};
}

void transfer_packet(CardSession& session, const Bytes& value) {
    auto& context = *session.context.transfer;
    const std::size_t header = header_length(value);
    // The cap is checked before appending, on the payload size alone. The context is moved out and
    // the slot emptied before finishing, so later packets find no running transfer.
    if (context.data.size() + (value.size() - header) > kMaxTransferBytes) {
        TransferContext taken = std::move(context);
        session.context.transfer.reset();
        return finish_transfer(session, std::move(taken),
                               "transfer larger than " + std::to_string(kMaxTransferBytes) + " bytes");
    }
    context.data.insert(context.data.end(), value.begin() + static_cast<std::ptrdiff_t>(header), value.end());
    // A size of 0 never completes by count; only the end message or the size cap can end such a
    // transfer.
    const bool complete = context.size > 0 && context.data.size() >= static_cast<std::uint64_t>(context.size);
    const core::SteadyTime now = core::clock().steady_now();
    // Progress goes out at most every 250 ms. The completing packet always sends its state, so the
    // last byte is reported even 10 ms after the previous report.
    if (!complete && now - context.progress_clock < kProgressInterval) return;
    context.progress_clock = now;
    store_and_send(session.app, *session.state, transfer_state(context, false, std::nullopt));
    if (!complete) return;
    TransferContext taken = std::move(context);
    session.context.transfer.reset();
    finish_transfer(session, std::move(taken), std::nullopt);
}

void handle_transfer_end(CardSession& session, const protocol::DeviceMessage& message) {
    // An end message with no running transfer is ignored.
    if (!session.context.transfer) return;
    TransferContext taken = std::move(*session.context.transfer);
    session.context.transfer.reset();
    // A missing status field counts as status 1, a failure.
    const std::int64_t status = protocol::int_field(message, 2).value_or(1);
    std::optional<std::string> error;
    if (status != 0) error = "transfer failed on device (status " + std::to_string(status) + ")";
    finish_transfer(session, std::move(taken), std::move(error));
}

void finish_transfer(CardSession& session, TransferContext context, std::optional<std::string> error) {
    // On an error no files are written; the failed final state is stored and sent right away.
    if (error) return store_and_send(session.app, *session.state, transfer_state(context, true, std::move(error)));
    std::string card_id;
    {
        std::lock_guard lock(session.state->lock);
        card_id = session.state->device.id;
    }
    // The closure captures the app, state, running and folder by value and takes the context by
    // move, so the blocking task does not refer to the session itself.
    auto work = [app = session.app, state = session.state, running = session.running,
                 folder = card_folder_name(card_id), context = std::move(context)] {
        auto written = write_files(app.paths(), folder, context);
        TransferState final_state = transfer_state(context, true, written ? std::nullopt : std::optional(written.error()));
        if (written) {
            final_state.opus_path = written->opus;
            final_state.wav_path = written->wav;
        }
        {
            // A newer download, or the session's end, has taken the slot meanwhile: only the
            // event tells of this one.
            std::lock_guard lock(state->lock);
            // The final state is stored only if the slot still holds this same sn and name,
            // unfinished.
            if (state->transfer && state->transfer->sn == context.sn && state->transfer->name == context.name &&
                !state->transfer->finished)
                state->transfer = final_state;
        }
        OrderedJson event;
        event["type"] = "transfer";
        event["transfer"] = to_json(final_state);
        emit_card_event(app, event);
    };
    session.app.runtime().spawn_blocking(std::move(work));
}

Result<std::string> rebuild_wav(const platform::Paths& paths, std::string_view name, std::int64_t sn,
                                std::int64_t frame_bytes) {
    auto media = storage::media_dir(paths, storage::MediaKind::CardRecordings);
    if (!media) return fail(media.error());
    // The media folder is checked first, so its error is reported before any lookup.
    const fs::path opus = TRY(find_downloaded_opus(paths, name, sn));
    auto bytes = local_store::read_file_if_exists(opus);
    if (!bytes) return fail("read opus: " + bytes.error());
    // The file found above can be gone by the time it is read; that is reported as ENOENT.
    if (!*bytes) return fail("read opus: " + os_error_text(ENOENT));
    const std::string_view raw = **bytes;
    fs::path wav = opus;
    // The WAV goes next to the Opus file that was found, whether that is the root or a card's
    // folder.
    wav.replace_extension(".wav");
    TRY(write_decoded_wav({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()}, frame_bytes, wav));
    return wav.string();
}

}  // namespace quarn::recording_card
