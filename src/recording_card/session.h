#pragma once
// One task per connected card: it pairs by the manufacturer code, asks the card's version,
// battery and memory, announces the connection, then serves the handlers' commands one at a time
// while it routes every notification of the card and checks every 2 s that the card is still
// connected. It is the only place that talks to the card; it ends when the card goes, the link is
// dropped or pairing fails, and reports the end through events and the link's ended flag.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/async.h"
#include "recording_card/decode.h"
#include "recording_card/file_list.h"
#include "recording_card/manager.h"
#include "recording_card/protocol.h"
#include "recording_card/transfer.h"

namespace quarn::recording_card {

// What the GATT set-up hands the session task.
struct SessionStart {
    host::AppHandle app;
    std::shared_ptr<platform::BlePeripheral> peripheral;
    platform::GattCharacteristic write_characteristic;
    std::string manufacturer_code;
    std::uint8_t protocol_version = 0;
    std::shared_ptr<SessionInbox> inbox;
    std::shared_ptr<CardSessionState> state;
    std::shared_ptr<std::atomic<bool>> ended;
    std::stop_token stop;  // the process is leaving
    std::shared_ptr<void> running;  // the manager's count of running tasks
};

// The one request that waits for the card's answer.
struct PendingRequest {
    std::string expected_word;
    ReplySender<Result<protocol::DeviceMessage>> reply;
};

// The session task's own state; no other task touches it, so it has no lock.
struct CardSessionContext {
    protocol::StreamAssembler stream;
    std::optional<PendingRequest> pending;
    std::optional<FileListing> listing;
    std::optional<TransferContext> transfer;
    // The live stream's decoder, made by the first "record" status with an audio format.
    std::optional<decoding::OpusState> decoder;
    std::uint32_t decoder_frame_bytes = 80;
    core::SteadyTime last_level;
    std::uint64_t decoded_samples = 0;
};

// What the routing of a notification works on.
struct CardSession {
    host::AppHandle app;
    std::shared_ptr<CardSessionState> state;
    CardSessionContext context;
    std::shared_ptr<platform::BlePeripheral> peripheral;
    platform::GattCharacteristic write_characteristic;
    std::shared_ptr<void> running;  // held by work the session hands to the blocking pool
};

core::Task<void> run_session(SessionStart start);

// The held link's command sender, state and ended flag, or "设备未连接 / device not connected".
Result<CardLink> session_sender(RecordingCardManager& manager);
// Hands the session a Request without waiting; a closed channel drops it, so the receiver sees
// its reply closed at once.
ReplyReceiver<Result<protocol::DeviceMessage>> send_session_request(const CommandSender& sender, Bytes bytes,
                                                                    std::string word,
                                                                    boost::asio::any_io_executor executor);

// Offers a card message to the pending request: its expected word or "error" answers it.
void complete_pending_request(CardSessionContext& context, const protocol::DeviceMessage& message);

// Fire and forget: a task of its own writes the value and drops the outcome.
void write_detached(CardSession& session, Bytes bytes);

// The waits of the commands that reach the session.
inline constexpr core::Duration kQueryWait = std::chrono::seconds(4);
inline constexpr core::Duration kRecordWait = std::chrono::seconds(6);
inline constexpr core::Duration kListWait = std::chrono::seconds(12);
inline constexpr core::Duration kDeleteWait = std::chrono::seconds(35);
inline constexpr core::Duration kTransferCommandWait = std::chrono::seconds(5);

// A card message with the word "error" answers a request as a failure, never as data.
Result<protocol::DeviceMessage> unless_card_error(protocol::DeviceMessage message);

// One write without response of the whole value; "BLE write failed: {}" on failure.
core::Task<Result<void>> write_message(core::Runtime& runtime, std::shared_ptr<platform::BlePeripheral> peripheral,
                                       platform::GattCharacteristic characteristic, Bytes bytes);

}  // namespace quarn::recording_card
