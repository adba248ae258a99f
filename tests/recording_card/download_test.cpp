// Downloading a recording off the card: the packets, the .opus and .wav files, cancel, the card's
// end message, a card lost mid-transfer, and the WAV made again for a transcription.

#include "recording_card/card_app.h"
#include "storage/storage.h"
#include "support/peer.h"
#include "support/process.h"

namespace quarn::recording_card::testing {
namespace {

using platform::BleBytes;
using platform::SimulatedCardFile;
using Header = SimulatedCardOptions::PacketHeader;

// One second of a tone: 50 packets of 80 bytes.
SimulatedCardOptions card_with_recording() {
    // The sn 7 and name "1765700007" set here are what download_body sends and what the expected
    // file names "1765700007-7" are built from, so they must change together.
    SimulatedCardOptions options;
    SimulatedCardFile file;
    file.sn = 7;
    file.name = "1765700007";
    // The frame size of 80 matches the frameBytes the requests pass, and the encoded audio it
    // yields is the 4000 bytes the start event reports as totalBytes.
    file.audio = platform::encode_card_audio(platform::card_tone(1.0, 440, 0.3), 80);
    options.files.push_back(std::move(file));
    return options;
}

// Returns the whole file as raw bytes. A file that cannot be opened reads as an empty string
// rather than throwing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CardDownload : public CardApp {
protected:
    fs::path card_folder() {
        // The optional from media_dir is dereferenced without a check, so the card recordings
        // folder is assumed to resolve, and this card's downloads are expected under the fixed
        // subfolder appended here.
        return *storage::media_dir(app.paths(), storage::MediaKind::CardRecordings) / "C47F510A3E21";
    }
    // Builds the download request for the card's one file. Only the name is varied, by the
    // unsafe-name test, and autoDelete false is echoed back in the start event.
    json::Json download_body(std::int64_t size, const std::string& name = "1765700007") {
        return {{"sn", 7}, {"name", name}, {"size", size}, {"frameBytes", 80}, {"autoDelete", false}};
    }
    json::Json final_transfer() {
        // Polls until the newest transfer event is marked finished, ignoring earlier unfinished
        // progress events; the second read then returns that newest event's inner transfer object.
        EXPECT_TRUE(eventually([&] {
            auto transfers = events_of("transfer");
            return !transfers.empty() && transfers.back()["transfer"]["finished"] == true;
        }));
        return events_of("transfer").back()["transfer"];
    }
    std::vector<std::string> files_in(const fs::path& folder) {
        std::vector<std::string> names;
        std::error_code error;
        // The error_code overloads make a missing folder yield an empty list instead of throwing.
        // The failure tests rely on this when no download ever created the folder.
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            names.push_back(it->path().filename().string());
        // Sorted so comparisons do not depend on directory iteration order.
        std::ranges::sort(names);
        return names;
    }
};

TEST_F(CardDownload, ARecordingBecomesAnOpusAndAWavFile) {
    auto card = add_card(card_with_recording());
    connect_ready(card);
    const BleBytes audio = card->options().files[0].audio;
    // The size is the exact audio length, 4000 bytes, which becomes the transfer's totalBytes.
    EXPECT_EQ(value("recording_card_download", download_body(static_cast<std::int64_t>(audio.size()))), nullptr);
    const auto done = final_transfer();
    EXPECT_EQ(done["error"], nullptr) << done;
    EXPECT_EQ(done["receivedBytes"], audio.size());
    // Each output name is the card file's name, a hyphen and its sn: "1765700007" and 7 give
    // "1765700007-7".
    const fs::path opus = card_folder() / "1765700007-7.opus";
    const fs::path wav = card_folder() / "1765700007-7.wav";
    EXPECT_EQ(done["opusPath"], opus.string());
    EXPECT_EQ(done["wavPath"], wav.string());
    // The .opus file holds exactly the packet bytes received, byte for byte.
    EXPECT_EQ(read_file(opus), std::string(audio.begin(), audio.end()));
    // Starting the download sends one filect command carrying 1 and the sn 7; cancel, below, sends
    // the same command with 0.
    EXPECT_EQ(commands_after_setup(card), std::vector<std::string>{"*APP#filect#1#7#0#0#0#"});
    // Start (nothing yet), complete (at once, whatever the clock), final.
    const auto transfers = events_of("transfer");
    ASSERT_EQ(transfers.size(), 3u);
    EXPECT_EQ(transfers[0]["transfer"].dump(),
              R"({"sn":7,"name":"1765700007","receivedBytes":0,"totalBytes":4000,"autoDelete":false,"finished":false,)"
              R"("error":null,"wavPath":null,"opusPath":null})");
    EXPECT_EQ(transfers[1]["transfer"]["receivedBytes"], 4000);
    EXPECT_EQ(transfers[1]["transfer"]["finished"], false);
    // A finished transfer stays in the state after it ends.
    EXPECT_EQ(state()["transfer"], done);

    // The WAV format is checked through ffprobe, so its absence is reported through
    // QUARN_PEER_MISSING.
    if (!quarn::testing::program_on_path("ffprobe")) QUARN_PEER_MISSING("ffprobe is not installed");
    auto probe = quarn::testing::run_program({"ffprobe", "-v", "error", "-show_entries",
                                              "stream=codec_name,sample_rate,channels,duration_ts", "-of",
                                              "default=noprint_wrappers=1", wav.string()},
                                             {{"PATH", "/usr/bin:/bin"}}, "", 30000ms);
    ASSERT_EQ(probe.exit_code, 0);
    // One second of 16 kHz mono 16-bit PCM gives 16000 samples, the duration_ts in the stream's
    // time base.
    EXPECT_EQ(probe.out, "codec_name=pcm_s16le\nsample_rate=16000\nchannels=1\nduration_ts=16000\n");

    // The same WAV, made again from the stored Opus file.
    EXPECT_EQ(value("recording_card_transcribe_source", {{"name", "1765700007"}, {"sn", 7}, {"frameBytes", 80}}),
              wav.string());
    // A 44-byte WAV header plus 16000 samples of 2 bytes each gives 32044 bytes, the size of one
    // second of mono 16 kHz audio.
    EXPECT_EQ(read_file(wav).size(), 44u + 2 * 16000);
}

TEST_F(CardDownload, EachPacketFormKeepsItsData) {
    struct Case {
        Header header;
        std::size_t extra;  // bytes of data each packet adds to the file's
    };
    // The four-byte header form counts 2 extra bytes per packet in receivedBytes; the six-byte and
    // headerless forms count only the audio.
    for (const auto& c : {Case{Header::six_bytes, 0}, Case{Header::four_bytes, 2}, Case{Header::none, 0}}) {
        // Cleared each round so final_transfer cannot return the previous round's finished
        // transfer.
        clear_events();
        auto options = card_with_recording();
        options.packet_header = c.header;
        // 4000 bytes of audio in 200-byte packets is 20 packets, so the four-byte form expects
        // 4000 + 20 × 2 = 4040 bytes.
        options.packet_payload = 200;  // 20 packets
        // Status 0 is the end-message status this test expects to finish without error; compare
        // the status 1 failure in the next test.
        options.filecmd_status = 0;
        auto card = add_card(options);
        connect_ready(card);
        // Size 0: the card's end message ends the transfer.
        EXPECT_EQ(value("recording_card_download", download_body(0)), nullptr);
        const auto done = final_transfer();
        EXPECT_EQ(done["receivedBytes"], 4000 + 20 * c.extra) << static_cast<int>(c.header);
        EXPECT_EQ(done["error"], nullptr);
        // The card is removed and the session closed so that the next round's add_card and
        // connect_ready start with no connection.
        adapter->remove_device(card->options().address);
        ASSERT_TRUE(call("recording_card_disconnect").ok);
    }
}

TEST_F(CardDownload, TheCardsEndMessageDecides) {
    auto options = card_with_recording();
    options.filecmd_status = std::nullopt;
    // The card stops after 400 bytes, so the 4000-byte transfer cannot complete on its byte count
    // and is ended by the message sent below.
    options.stall_after = 400;
    auto card = add_card(options);
    connect_ready(card);
    EXPECT_EQ(value("recording_card_download", download_body(4000)), nullptr);
    // A bare filecmd end message carries no status field; the app reports it as status 1 and fails
    // the transfer.
    card->send(SimulatedCard::bytes("*DEV#filecmd"));
    const auto done = final_transfer();
    EXPECT_EQ(done["error"], "transfer failed on device (status 1)");
    EXPECT_EQ(done["receivedBytes"], 400);
    // A failed transfer leaves no .opus or .wav behind, not even for the 400 bytes received.
    EXPECT_TRUE(files_in(card_folder()).empty());
}

TEST_F(CardDownload, CancelDropsTheDataAndTellsTheCard) {
    auto options = card_with_recording();
    options.stall_after = 400;
    auto card = add_card(options);
    connect_ready(card);
    EXPECT_EQ(value("recording_card_download", download_body(4000)), nullptr);
    EXPECT_EQ(value("recording_card_cancel_download"), nullptr);
    // Cancel sends filect with 0 for the same sn 7 that the start command used.
    EXPECT_EQ(card->written_texts().back(), "*APP#filect#0#7#0#0#0#");
    const auto done = final_transfer();
    EXPECT_EQ(done["error"], "canceled");
    EXPECT_EQ(done["receivedBytes"], 400);
    // Once the transfer has finished, a second cancel has nothing to stop.
    EXPECT_EQ(error("recording_card_cancel_download"), "no active transfer");
    EXPECT_TRUE(files_in(card_folder()).empty());
}

TEST_F(CardDownload, ACardLostMidTransferLeavesNoFile) {
    auto options = card_with_recording();
    options.stall_after = 400;
    auto card = add_card(options);
    connect_ready(card);
    EXPECT_EQ(value("recording_card_download", download_body(4000)), nullptr);
    card->device()->drop_link();
    // The second connection event is the one caused by the dropped link; the first came from
    // connecting.
    ASSERT_TRUE(wait_for_events("connection", 2));
    EXPECT_EQ(events_of("connection")[1]["reason"], "session closed");
    // Unlike a finished transfer, a transfer lost with the card is cleared from the state.
    EXPECT_EQ(state()["transfer"], nullptr);
    EXPECT_TRUE(files_in(card_folder()).empty());
}

TEST_F(CardDownload, AnUnsafeNameNeverBecomesAPath) {
    auto card = add_card(card_with_recording());
    connect_ready(card);
    // Parent references, separators, an empty name and a control character are each refused before
    // anything is sent to the card.
    for (std::string name : std::vector<std::string>{"../escape", "a/b", "..", "", "a\nb"}) {
        // The name appears JSON-encoded in the message, so "a\nb" shows its newline as an escape.
        EXPECT_EQ(error("recording_card_download", download_body(4000, name)),
                  "不安全的文件名 / unsafe file name: " + json::Json(name).dump());
        EXPECT_EQ(error("recording_card_transcribe_source", {{"name", name}, {"sn", 7}, {"frameBytes", 80}}),
                  "不安全的文件名 / unsafe file name: " + json::Json(name).dump());
    }
    // No refused name produced a command to the card.
    EXPECT_TRUE(commands_after_setup(card).empty());
}

TEST_F(CardDownload, ARecordingNeverDownloadedHasNoSource) {
    const std::string text = error("recording_card_transcribe_source", {{"name", "1765700007"}, {"sn", 7}, {"frameBytes", 80}});
    // With no download done there is no .opus file, so building the transcription source fails
    // when it reads that file.
    EXPECT_TRUE(text.starts_with("read opus: ")) << text;
}

}  // namespace
}  // namespace quarn::recording_card::testing
