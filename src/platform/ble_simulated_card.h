#pragma once
// The one model of the recording card that every card test drives: a simulated Bluetooth LE
// device (platform/ble_simulated.h) that advertises with the card's marker, carries the card's
// GATT table, pairs by the manufacturer code and answers the card's "*APP#" commands with
// "*DEV#" messages. It is written from the card's wire description alone and shares no code with
// Quarn's own codec. Faults: per-command replies replaced (an "error" answer, garbage, silence),
// delayed answers, unsolicited values, and every fault of the simulated device beneath.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ble_simulated.h"

namespace quarn::platform {

// A recording the card keeps: Opus packets of `frame_bytes` each.
struct SimulatedCardFile {
    std::int64_t sn = 1;
    std::string name = "0000000001";
    std::int64_t scene = 1;
    double start_timestamp = 1765700000.0;
    double end_timestamp = 1765700060.0;
    std::string crc = "ab12";
    std::uint16_t frame_bytes = 80;
    BleBytes audio;
};

// 16 kHz mono audio as the card's packets: 20 ms Opus frames at a constant bit rate, each padded
// to exactly `frame_bytes`.
BleBytes encode_card_audio(const std::vector<std::int16_t>& samples, std::size_t frame_bytes);
// A sine tone at 16 kHz.
std::vector<std::int16_t> card_tone(double seconds, double hz, double amplitude);

// The card's GATT identifiers.
inline constexpr const char* kCardServiceUuid = "06068d0c-6b97-11ef-b864-0240ac120002";
inline constexpr const char* kCardWriteUuid = "06068d1c-6b97-11ef-b864-0241ac120002";
inline constexpr const char* kCardNotifyUuid = "06068d2c-6b97-11ef-b864-0242ac120002";

struct SimulatedCardOptions {
    BleAddress address{0xC4, 0x7F, 0x51, 0x0A, 0x3E, 0x21};
    // None: the card advertises no local name.
    std::optional<std::string> local_name = "QuarnCard-3E21";
    std::optional<std::int16_t> rssi = -58;
    std::string device_code = "QRC";
    std::uint8_t protocol_version = 24;
    std::string sku = "A1";
    std::uint32_t flags = (1u << 31) | (1u << 29);  // storage, meeting recording
    std::uint16_t company_id = 0x0A5E;
    std::string manufacturer_code = "428617";

    enum class Gatt {
        standard,              // the card's service with both characteristics
        split,                 // the characteristics in another service beside the card's
        no_card_service,       // both characteristics, but not the card's service
        no_write,              // the card's service without its write characteristic
        no_notify,             // the card's service without its notify characteristic
    };
    Gatt gatt = Gatt::standard;

    std::string software_version = "1.4.2";
    std::string hardware_version = "2.1";
    std::int64_t battery_left = 80;
    std::int64_t battery_right = 75;
    std::int64_t battery_main = 100;
    std::int64_t free_kb = 3145728;
    std::int64_t total_kb = 4194304;

    std::vector<SimulatedCardFile> files;
    // Files on one text page of the listing; 0: all on one page.
    std::size_t files_per_page = 0;
    // The listing as one page of 37-byte binary records instead of text.
    bool binary_listing = false;
    // How a file's data packets begin.
    enum class PacketHeader { six_bytes, four_bytes, none };
    PacketHeader packet_header = PacketHeader::six_bytes;
    std::size_t packet_payload = 180;
    // A transfer sends no more than this many bytes (then goes quiet, as a card that hangs).
    std::optional<std::size_t> stall_after;
    // Time between two data packets; zero: the whole file at once.
    core::Duration packet_interval{};
    // The status of the card's "filecmd" at the end of a transfer; none: no such message.
    std::optional<std::int64_t> filecmd_status = 0;
    std::int64_t delete_status = 0;
    std::int64_t mark_status = 0;
    // While recording, one live block every this long (zero: only send_live_block).
    core::Duration live_interval{};
    std::uint16_t live_frame_bytes = 80;
};

class SimulatedCard : public std::enable_shared_from_this<SimulatedCard> {
public:
    static std::shared_ptr<SimulatedCard> create(SimulatedCardOptions options = {});

    const SimulatedCardOptions& options() const { return m_options; }
    std::shared_ptr<SimulatedBleDevice> device() const { return m_device; }
    // The manufacturer-specific data it advertises.
    BleBytes advertisement_data() const;

    bool paired() const;
    // The values the host wrote to the card's write characteristic, in order.
    std::vector<BleBytes> writes() const;
    std::vector<std::string> written_texts() const;

    // Replaces the answer to a command word (the body's first part, e.g. "battery") by these
    // values; an empty list makes the card silent to it. None restores the card's own answer.
    void replace_reply(const std::string& word, std::optional<std::vector<BleBytes>> values);
    // Answers to everything (the key included) come this long after the write, on core::clock().
    void delay_replies(core::Duration delay);
    // Silent to everything, the key included.
    void go_silent(bool silent);
    // Sends one value on the notify characteristic now; false when no host receives it.
    bool send(BleBytes value);

    static BleBytes bytes(std::string_view text) { return BleBytes(text.begin(), text.end()); }

    // The files it keeps now (a delete removes one).
    std::vector<SimulatedCardFile> files() const;
    // 0 idle, 1 recording, 2 paused.
    int record_state() const;
    // Streams one live block of 100 ms of a tone (five packets) as the card does while recording.
    bool send_live_block(double amplitude = 0.25);
    // The "record" status message it would send now.
    std::string record_status_text() const;

private:
    explicit SimulatedCard(SimulatedCardOptions options);
    void received(const BleBytes& value);
    std::vector<BleBytes> answer(const std::string& body);
    void reply(std::vector<BleBytes> values);
    std::vector<BleBytes> list_page(std::size_t page) const;
    void start_transfer(std::int64_t sn);
    void send_packets(std::uint64_t generation, std::size_t offset);
    void schedule_live();
    BleBytes packet(std::size_t sequence, const BleBytes& audio, std::size_t offset, std::size_t length) const;

    SimulatedCardOptions m_options;
    std::shared_ptr<SimulatedBleDevice> m_device;
    mutable std::mutex m_mutex;
    bool m_paired = false;
    bool m_silent = false;
    core::Duration m_delay{};
    std::map<std::string, std::vector<BleBytes>> m_replaced;
    std::vector<SimulatedCardFile> m_files;
    int m_record_state = 0;
    int m_mode = 0;
    std::int64_t m_record_sn = 0;
    std::uint64_t m_transfer_generation = 0;
    std::optional<SimulatedCardFile> m_sending;
    bool m_sending_started = false;
    std::size_t m_live_blocks = 0;
    bool m_live_scheduled = false;
};

}  // namespace quarn::platform
