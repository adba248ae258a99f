/*
 * Simulates a recording card on top of a SimulatedBleDevice. It builds the advertisement and GATT
 * table from SimulatedCardOptions, answers text commands written to the card's write
 * characteristic, and sends replies, file transfers and live audio as notifications. A write goes
 * to received(): the key handshake pairs the card, and later commands are answered by answer() or
 * by a test's replacement. Replies leave through reply(). A file request sets m_sending, and
 * packets start only after its reply; a generation counter makes a newer request abandon older
 * timers. Timers hold the card weakly, so they do nothing once it is gone.
 */
#include "platform/ble_simulated_card.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include <fmt/format.h>

namespace quarn::platform {
namespace {

// The two handshake prefixes. Either one is recognised, but the card accepts only the form chosen
// by protocol_version against kFirstAppKeyVersion.
constexpr std::string_view kSdkKey = "*APP#sdkkey#";
constexpr std::string_view kAppKey = "*APP#appkey#";
// Every command after pairing must start with this prefix and end with '#'.
constexpr std::string_view kCommand = "*APP#";
constexpr std::size_t kAppKeyCodeBytes = 16;
constexpr std::uint8_t kFirstAppKeyVersion = 21;

// Compares the leading bytes as characters; a value shorter than the prefix never matches.
bool starts_with(const BleBytes& value, std::string_view prefix) {
    return value.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), value.begin());
}

// Splits on every '#' and keeps empty parts. Example: "listreq#2" gives {"listreq","2"} and "a##"
// gives {"a","",""}. Empty text gives {""}, so the result is never empty.
std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find('#', start);
        parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// A notify characteristic gets descriptor 2902, the standard client characteristic configuration
// descriptor; other characteristics get none.
GattCharacteristic characteristic(const char* uuid, const char* service, std::uint8_t properties) {
    return {uuid, service, properties & gatt_property::notify ? std::vector<std::string>{"00002902-0000-1000-8000-00805f9b34fb"}
                                                              : std::vector<std::string>{},
            properties};
}

// Generic Access always comes first. Example: split puts the write and notify characteristics
// under the other service and adds an empty card service before it. no_card_service keeps them
// under the other service with no card service. no_write and no_notify leave out that
// characteristic.
std::vector<GattService> gatt_table(SimulatedCardOptions::Gatt layout) {
    using Gatt = SimulatedCardOptions::Gatt;
    constexpr const char* kGenericAccess = "00001800-0000-1000-8000-00805f9b34fb";
    constexpr const char* kOtherService = "0000ffe0-0000-1000-8000-00805f9b34fb";
    const std::uint8_t write_properties = gatt_property::write_without_response | gatt_property::write;
    std::vector<GattService> services{
        {kGenericAccess, true, {characteristic("00002a00-0000-1000-8000-00805f9b34fb", kGenericAccess, gatt_property::read)}}};
    const char* home = layout == Gatt::split || layout == Gatt::no_card_service ? kOtherService : kCardServiceUuid;
    GattService card{home, true, {}};
    if (layout != Gatt::no_write) card.characteristics.push_back(characteristic(kCardWriteUuid, home, write_properties));
    if (layout != Gatt::no_notify) card.characteristics.push_back(characteristic(kCardNotifyUuid, home, gatt_property::notify));
    if (layout == Gatt::split) services.push_back({kCardServiceUuid, true, {}});
    services.push_back(std::move(card));
    return services;
}

// With 320-sample frames, 16000 samples per second is 50 frames per second; encode_card_audio uses
// this for the bit rate.
constexpr int kRate = 16000;
constexpr int kFrameSamples = 320;  // 20 ms
// The card's audio format code: 16 kHz, one channel, 80-byte packets.
std::uint32_t format_code(std::uint16_t frame_bytes) {
    // Only the low seven bits of frame_bytes are kept. Example: 80 (0x50) gives 0x40000000 |
    // 0x00800000 | 0x00500000 = 0x40D00000, while 200 would be masked to 72.
    return (16u << 26) | (1u << 23) | (static_cast<std::uint32_t>(frame_bytes & 0x7F) << 16);
}

// Little-endian, low byte first: put_le(out, 0x0102, 2) appends 02 then 01.
void put_le(BleBytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// The sample count is truncated: 0.1 s gives 1600 samples. An amplitude of 1.0 peaks at 32767.
std::vector<std::int16_t> card_tone(double seconds, double hz, double amplitude) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(amplitude * 32767.0 *
                                               std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
    return samples;
}

BleBytes encode_card_audio(const std::vector<std::int16_t>& samples, std::size_t frame_bytes) {
    int error = OPUS_OK;
    // If the encoder cannot be created, the result is empty.
    OpusEncoder* encoder = opus_encoder_create(kRate, 1, OPUS_APPLICATION_AUDIO, &error);
    if (!encoder) return {};
    opus_encoder_ctl(encoder, OPUS_SET_VBR(0));
    // The bit rate makes each 20 ms frame fill frame_bytes: for 80 bytes, 80 × 8 × 50 = 32000
    // bit/s.
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(static_cast<opus_int32>(frame_bytes * 8 * (kRate / kFrameSamples))));
    BleBytes out;
    std::vector<unsigned char> packet(frame_bytes);
    std::vector<std::int16_t> frame(kFrameSamples);
    for (std::size_t at = 0; at < samples.size(); at += kFrameSamples) {
        // The frame is cleared first, so a final partial frame is padded with silence.
        std::ranges::fill(frame, 0);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), std::min<std::size_t>(kFrameSamples, samples.size() - at),
                    frame.begin());
        int length = opus_encode(encoder, frame.data(), kFrameSamples, packet.data(), static_cast<opus_int32>(frame_bytes));
        // On an encoding error the output holds the frames finished so far.
        if (length < 0) break;
        // Constant bit rate gives packets of one size; padding makes sure of it.
        if (static_cast<std::size_t>(length) < frame_bytes &&
            opus_packet_pad(packet.data(), length, static_cast<opus_int32>(frame_bytes)) != OPUS_OK)
            break;
        // The whole buffer is appended, so each frame adds exactly frame_bytes. Example: 1600
        // samples at 80 bytes give 5 frames and 400 bytes.
        out.insert(out.end(), packet.begin(), packet.end());
    }
    opus_encoder_destroy(encoder);
    return out;
}

std::shared_ptr<SimulatedCard> SimulatedCard::create(SimulatedCardOptions options) {
    // Built inside create(), so the card is owned by a shared_ptr before any timer calls
    // weak_from_this.
    auto card = std::shared_ptr<SimulatedCard>(new SimulatedCard(std::move(options)));
    std::weak_ptr<SimulatedCard> weak = card;
    // Captured weakly because the card's own device stores this handler; a strong capture would
    // keep the card alive through its device.
    card->m_device->on_write([weak](const std::string& uuid, const BleBytes& value) {
        // Writes to other characteristics are still logged by the device but get no answer.
        if (uuid != kCardWriteUuid) return;
        if (auto held = weak.lock()) held->received(value);
    });
    return card;
}

SimulatedCard::SimulatedCard(SimulatedCardOptions options)
    : m_options(std::move(options)),
      m_device(std::make_shared<SimulatedBleDevice>(m_options.address)),
      m_files(m_options.files) {
    BlePeripheralProperties advertisement;
    advertisement.local_name = m_options.local_name;
    advertisement.rssi = m_options.rssi;
    // The single manufacturer data entry carries advertisement_data().
    advertisement.manufacturer_data.push_back({m_options.company_id, advertisement_data()});
    m_device->set_advertisement(std::move(advertisement));
    m_device->set_services(gatt_table(m_options.gatt));
}

// Layout: the device_code bytes, a fixed marker, the byte 0x01, the flags as four bytes most
// significant first, then the protocol version. Example: flags 0x00000102 add 00 00 01 02. From
// kFirstAppKeyVersion on, sku followed by "KR" is appended.
BleBytes SimulatedCard::advertisement_data() const {
    BleBytes data = bytes(m_options.device_code);
    const BleBytes marker = bytes("KmRise");
    data.insert(data.end(), marker.begin(), marker.end());
    data.push_back(0x01);
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(m_options.flags >> shift));
    data.push_back(m_options.protocol_version);
    if (m_options.protocol_version >= kFirstAppKeyVersion) {
        const BleBytes tail = bytes(m_options.sku + "KR");
        data.insert(data.end(), tail.begin(), tail.end());
    }
    return data;
}

bool SimulatedCard::paired() const {
    std::lock_guard lock(m_mutex);
    return m_paired;
}

// Only writes to the card's write characteristic, in the order logged.
std::vector<BleBytes> SimulatedCard::writes() const {
    std::vector<BleBytes> values;
    for (auto& write : m_device->writes())
        if (write.characteristic_uuid == kCardWriteUuid) values.push_back(write.value);
    return values;
}

std::vector<std::string> SimulatedCard::written_texts() const {
    std::vector<std::string> texts;
    for (auto& value : writes()) texts.emplace_back(value.begin(), value.end());
    return texts;
}

// Replacements apply only to commands after pairing, keyed by their first word. They are used
// instead of answer(), so that command's side effects (record state, deletion, transfer) do not
// happen. Passing none restores the normal answer.
void SimulatedCard::replace_reply(const std::string& word, std::optional<std::vector<BleBytes>> values) {
    std::lock_guard lock(m_mutex);
    if (values)
        m_replaced[word] = std::move(*values);
    else
        m_replaced.erase(word);
}

// Applies only to reply(); file packets and live blocks keep their own intervals.
void SimulatedCard::delay_replies(core::Duration delay) {
    std::lock_guard lock(m_mutex);
    m_delay = delay;
}

// A silent card ignores every write and stops a running transfer at its next packet, which does
// not resume afterwards.
void SimulatedCard::go_silent(bool silent) {
    std::lock_guard lock(m_mutex);
    m_silent = silent;
}

// False when the link is down, the notify characteristic is not subscribed, or no stream is open.
bool SimulatedCard::send(BleBytes value) { return m_device->notify(kCardNotifyUuid, std::move(value)); }

void SimulatedCard::received(const BleBytes& value) {
    std::vector<BleBytes> answers;
    {
        std::lock_guard lock(m_mutex);
        if (m_silent) return;
        // Example: with protocol_version 21 and manufacturer_code "abc", the only accepted key is
        // "*APP#appkey#", then "abc", then 13 zero bytes. Below 21 it is "*APP#sdkkey#abc#".
        const bool app_form = m_options.protocol_version >= kFirstAppKeyVersion;
        if (starts_with(value, kSdkKey) || starts_with(value, kAppKey)) {
            const BleBytes code = bytes(m_options.manufacturer_code);
            BleBytes expected = bytes(app_form ? kAppKey : kSdkKey);
            if (app_form) {
                BleBytes padded(code.begin(), code.begin() + std::min(code.size(), kAppKeyCodeBytes));
                padded.resize(kAppKeyCodeBytes, 0);
                expected.insert(expected.end(), padded.begin(), padded.end());
            } else {
                expected.insert(expected.end(), code.begin(), code.end());
                expected.push_back('#');
            }
            // A wrong key gets no reply and leaves the pairing as it was.
            if (value != expected) return;
            m_paired = true;
            answers.push_back(bytes(app_form ? "*DEV#appkey#0" : "*DEV#sdkkey#0"));
        } else {
            // Commands before pairing, without the prefix or without the trailing '#' are ignored.
            // The prefix check runs first, so back() is never reached on an empty value.
            if (!m_paired || !starts_with(value, kCommand) || value.back() != '#') return;
            // Example: "*APP#listreq#2#" gives body "listreq#2" and word "listreq".
            const std::string body(value.begin() + kCommand.size(), value.end() - 1);
            const std::string word = body.substr(0, body.find('#'));
            if (auto replaced = m_replaced.find(word); replaced != m_replaced.end())
                answers = replaced->second;
            else
                answers = answer(body);
        }
    }
    // Sent after the lock is released because send() goes through the device, whose subscribers
    // run handlers.
    reply(std::move(answers));
    std::uint64_t generation = 0;
    core::Duration interval{};
    {
        std::lock_guard lock(m_mutex);
        // Only a transfer requested by this write starts here; a later write while it runs does
        // not restart it.
        if (!m_sending || m_sending_started) return;
        m_sending_started = true;
        generation = m_transfer_generation;
        interval = m_options.packet_interval;
    }
    // After the write that asked for the file has returned, as a card does.
    if (interval == core::Duration::zero()) return send_packets(generation, 0);
    std::weak_ptr<SimulatedCard> weak = weak_from_this();
    // The captured generation lets a newer filect or opusfile request cancel this start.
    core::clock().call_after(interval, [weak, generation] {
        if (auto card = weak.lock()) card->send_packets(generation, 0);
    });
}

// Runs with m_mutex held, from received().
std::vector<BleBytes> SimulatedCard::answer(const std::string& body) {
    const auto parts = split(body);
    const std::string& word = parts.front();
    if (word == "version")
        return {bytes(fmt::format("*DEV#version#{}#{}", m_options.software_version, m_options.hardware_version))};
    if (word == "battery")
        return {bytes(fmt::format("*DEV#battery#{}#{}#{}", m_options.battery_left, m_options.battery_right,
                                  m_options.battery_main))};
    if (word == "memory") return {bytes(fmt::format("*DEV#memory#{}#{}", m_options.free_kb, m_options.total_kb))};
    if (word == "getlist") return list_page(1);
    // Pages are numbered from 1; getlist is the same as listreq#1.
    if (word == "listreq" && parts.size() >= 2) return list_page(std::stoul(parts[1]));
    if (word == "record" && parts.size() >= 3) {
        const int action = std::stoi(parts[1]);
        // Actions 0 to 3 map to states 0, 1, 2, 1, so action 3 sets the same state as 1; other
        // actions leave the state unchanged.
        constexpr int kStateOf[] = {0, 1, 2, 1};
        if (action >= 0 && action <= 3) m_record_state = kStateOf[action];
        if (action == 1) {
            m_mode = std::stoi(parts[2]);
            // Only action 1 takes a new mode and serial number: with 3 files the serial becomes
            // 103.
            m_record_sn = static_cast<std::int64_t>(m_files.size()) + 100;
        }
        // Live blocks run only while the state is 1; see schedule_live.
        if (action == 1 || action == 3) schedule_live();
        return {bytes(record_status_text())};
    }
    if (word == "recmark") return {bytes(fmt::format("*DEV#recmark#{}", m_options.mark_status))};
    if (word == "delfile" && parts.size() >= 3) {
        // Deletes only when delete_status is 0 and both the serial text and the name match. The
        // echo is sent either way.
        if (m_options.delete_status == 0)
            std::erase_if(m_files, [&](const SimulatedCardFile& file) {
                return std::to_string(file.sn) == parts[1] && file.name == parts[2];
            });
        return {bytes(fmt::format("*DEV#delfile#{}#{}#{}", m_options.delete_status, parts[1], parts[2]))};
    }
    if ((word == "filect" || word == "opusfile") && parts.size() >= 3) {
        // Any filect or opusfile request abandons the current transfer, and its pending timers see
        // the new generation and stop.
        ++m_transfer_generation;
        m_sending.reset();
        m_sending_started = false;
        // Only "1" starts a transfer. An unknown serial leaves m_sending empty, so nothing is
        // sent, not even filecmd.
        if (parts[1] == "1") start_transfer(std::stoll(parts[2]));
        // No direct reply; the packets and the closing filecmd are the answer.
        return {};
    }
    // Unknown words get no reply.
    return {};
}

std::string SimulatedCard::record_status_text() const {
    // Example: serial 103 with live_frame_bytes 80 and no live blocks gives
    // "*DEV#record#1#2#1087373312#0#0#103#0000000103" for state 1, mode 2. Serial 0 leaves the
    // name empty.
    const std::string name = m_record_sn ? fmt::format("{:010}", m_record_sn) : "";
    return fmt::format("*DEV#record#{}#{}#{}#0#{}#{}#{}", m_record_state, m_mode, format_code(m_options.live_frame_bytes),
                       m_live_blocks * 100, m_record_sn, name);
}

std::vector<SimulatedCardFile> SimulatedCard::files() const {
    std::lock_guard lock(m_mutex);
    return m_files;
}

int SimulatedCard::record_state() const {
    std::lock_guard lock(m_mutex);
    return m_record_state;
}

// Runs with m_mutex held, from answer().
std::vector<BleBytes> SimulatedCard::list_page(std::size_t page) const {
    // The binary form ignores the page and lists every file in one value of 37 bytes per file.
    if (m_options.binary_listing) {
        BleBytes out;
        for (const auto& file : m_files) {
            put_le(out, static_cast<std::uint64_t>(file.sn), 4);
            const std::string name = file.name.substr(0, 10);
            out.insert(out.end(), name.begin(), name.end());
            // Short names are padded with the character '0', not zero bytes; longer names are cut
            // to 10.
            out.resize(out.size() + (10 - name.size()), '0');
            put_le(out, file.audio.size(), 4);
            out.push_back(static_cast<std::uint8_t>(file.scene));
            std::uint64_t bits = 0;
            // The 8 bytes of each timestamp are copied as stored and written little-endian.
            std::memcpy(&bits, &file.start_timestamp, 8);
            put_le(out, bits, 8);
            std::memcpy(&bits, &file.end_timestamp, 8);
            put_le(out, bits, 8);
            put_le(out, file.frame_bytes, 2);
        }
        return {out};
    }
    // A files_per_page of 0 puts every file on one page; the minimum of 1 keeps the page size
    // nonzero when there are no files.
    const std::size_t per_page = m_options.files_per_page ? m_options.files_per_page : std::max<std::size_t>(m_files.size(), 1);
    const std::size_t first = (page - 1) * per_page;
    std::string text = "*DEV#list#";
    for (std::size_t i = first; i < std::min(first + per_page, m_files.size()); ++i) {
        const auto& file = m_files[i];
        text += fmt::format("{}#{}#{}#{}#{}#{}#{}#{}#", file.sn, file.name, file.audio.size(), file.scene,
                            file.start_timestamp, file.end_timestamp, file.crc, file.frame_bytes);
    }
    // A trailing "1#" tells the host more pages follow. Example: 5 files at 2 per page give pages
    // 1 and 2 with the marker and page 3 with one file and none.
    if (first + per_page < m_files.size()) text += "1#";
    return {bytes(text)};
}

BleBytes SimulatedCard::packet(std::size_t sequence, const BleBytes& audio, std::size_t offset, std::size_t length) const {
    BleBytes value;
    switch (m_options.packet_header) {
    case SimulatedCardOptions::PacketHeader::six_bytes:
        put_le(value, sequence, 4);
        put_le(value, length, 2);
        break;
    case SimulatedCardOptions::PacketHeader::four_bytes:
        // This form counts its own two length bytes as data.
        put_le(value, 0, 4);
        // Example: a 180-byte payload gets four zero bytes and then 182 as its length.
        put_le(value, length + 2, 2);
        break;
    case SimulatedCardOptions::PacketHeader::none:
        break;
    }
    value.insert(value.end(), audio.begin() + static_cast<std::ptrdiff_t>(offset),
                 audio.begin() + static_cast<std::ptrdiff_t>(offset + length));
    return value;
}

void SimulatedCard::start_transfer(std::int64_t sn) {
    auto file = std::ranges::find_if(m_files, [&](const SimulatedCardFile& f) { return f.sn == sn; });
    // An unknown serial leaves any transfer unset.
    if (file != m_files.end()) m_sending = *file;
}

// Each step runs under the lock and sends outside it. With packet_interval zero the loop sends
// everything now; otherwise one packet per call, and a timer continues from the new offset. Empty
// audio sends only filecmd.
void SimulatedCard::send_packets(std::uint64_t generation, std::size_t offset) {
    for (;;) {
        BleBytes value;
        bool done = false;
        std::optional<std::int64_t> status;
        {
            std::lock_guard lock(m_mutex);
            // Stops when a newer request has arrived, the transfer is gone or the card is silent.
            if (generation != m_transfer_generation || !m_sending || m_silent) return;
            const BleBytes& audio = m_sending->audio;
            // Example: 500 bytes with stall_after 250 and payload 200 send 200 and 50 bytes, then
            // stop at offset 250 with no filecmd.
            const std::size_t limit = std::min(audio.size(), m_options.stall_after.value_or(audio.size()));
            if (offset >= limit) {
                if (limit < audio.size()) return;  // hangs
                done = true;
                // If filecmd_status is unset, nothing follows the last packet.
                status = m_options.filecmd_status;
                m_sending.reset();
            } else {
                const std::size_t length = std::min(m_options.packet_payload, limit - offset);
                // Sequences count from 1 by payload size: offsets 0 and 200 give 1 and 2 at
                // payload 200.
                value = packet(offset / m_options.packet_payload + 1, audio, offset, length);
                offset += length;
            }
        }
        if (done) {
            if (status) send(bytes(fmt::format("*DEV#filecmd#{}", *status)));
            return;
        }
        send(std::move(value));
        if (m_options.packet_interval != core::Duration::zero()) {
            std::weak_ptr<SimulatedCard> weak = weak_from_this();
            core::clock().call_after(m_options.packet_interval, [weak, generation, offset] {
                if (auto card = weak.lock()) card->send_packets(generation, offset);
            });
            return;
        }
    }
}

bool SimulatedCard::send_live_block(double amplitude) {
    std::uint16_t frame_bytes = 0;
    {
        std::lock_guard lock(m_mutex);
        frame_bytes = m_options.live_frame_bytes;
        // Counted even if nobody receives the block; the record status reports this count times
        // 100.
        ++m_live_blocks;
    }
    // 0.1 s at 440 Hz is 5 frames: 400 bytes at 80-byte frames.
    const BleBytes audio = encode_card_audio(card_tone(0.1, 440, amplitude), frame_bytes);
    const std::string header = fmt::format("*DEV#stream#{}#{}#", audio.size(), frame_bytes);
    // Notifications are small: the header with the first bytes, then continuation chunks.
    constexpr std::size_t kChunk = 200;
    BleBytes first = bytes(header);
    // Example: 400 bytes go out as the header with bytes 0–199, then bytes 200–399.
    const std::size_t head = std::min(kChunk, audio.size());
    first.insert(first.end(), audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(head));
    bool sent = send(std::move(first));
    for (std::size_t at = head; at < audio.size(); at += kChunk)
        sent &= send(BleBytes(audio.begin() + static_cast<std::ptrdiff_t>(at),
                              audio.begin() + static_cast<std::ptrdiff_t>(std::min(at + kChunk, audio.size()))));
    // True only if every chunk reached a subscriber.
    return sent;
}

// Called with m_mutex held. A zero live_interval disables live blocks, and the flag keeps a second
// timer from starting while one is pending.
void SimulatedCard::schedule_live() {
    if (m_options.live_interval == core::Duration::zero() || m_live_scheduled) return;
    m_live_scheduled = true;
    std::weak_ptr<SimulatedCard> weak = weak_from_this();
    core::clock().call_after(m_options.live_interval, [weak] {
        auto card = weak.lock();
        if (!card) return;
        {
            std::lock_guard lock(card->m_mutex);
            card->m_live_scheduled = false;
            // The flag is cleared first, so a stop followed by a later record action can schedule
            // again.
            if (card->m_record_state != 1) return;
        }
        // Sent without the lock, since send() runs subscriber handlers; the next timer is set
        // under the lock again.
        card->send_live_block();
        std::lock_guard lock(card->m_mutex);
        card->schedule_live();
    });
}

void SimulatedCard::reply(std::vector<BleBytes> values) {
    if (values.empty()) return;
    core::Duration delay;
    {
        std::lock_guard lock(m_mutex);
        delay = m_delay;
    }
    // With no delay the values are sent at once, in order.
    if (delay == core::Duration::zero()) {
        for (auto& value : values) send(std::move(value));
        return;
    }
    std::weak_ptr<SimulatedCard> weak = weak_from_this();
    // Delayed values leave together on one timer, in order; nothing is sent if the card is gone by
    // then.
    core::clock().call_after(delay, [weak, values = std::move(values)]() mutable {
        if (auto card = weak.lock())
            for (auto& value : values) card->send(std::move(value));
    });
}

}  // namespace quarn::platform
