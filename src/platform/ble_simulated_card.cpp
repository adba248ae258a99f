#include "platform/ble_simulated_card.h"

#include <algorithm>

#include <fmt/format.h>

namespace quarn::platform {
namespace {

constexpr std::string_view kSdkKey = "*APP#sdkkey#";
constexpr std::string_view kAppKey = "*APP#appkey#";
constexpr std::string_view kCommand = "*APP#";
constexpr std::size_t kAppKeyCodeBytes = 16;
constexpr std::uint8_t kFirstAppKeyVersion = 21;

bool starts_with(const BleBytes& value, std::string_view prefix) {
    return value.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), value.begin());
}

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

GattCharacteristic characteristic(const char* uuid, const char* service, std::uint8_t properties) {
    return {uuid, service, properties & gatt_property::notify ? std::vector<std::string>{"00002902-0000-1000-8000-00805f9b34fb"}
                                                              : std::vector<std::string>{},
            properties};
}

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

}  // namespace

std::shared_ptr<SimulatedCard> SimulatedCard::create(SimulatedCardOptions options) {
    auto card = std::shared_ptr<SimulatedCard>(new SimulatedCard(std::move(options)));
    std::weak_ptr<SimulatedCard> weak = card;
    card->m_device->on_write([weak](const std::string& uuid, const BleBytes& value) {
        if (uuid != kCardWriteUuid) return;
        if (auto held = weak.lock()) held->received(value);
    });
    return card;
}

SimulatedCard::SimulatedCard(SimulatedCardOptions options)
    : m_options(std::move(options)), m_device(std::make_shared<SimulatedBleDevice>(m_options.address)) {
    BlePeripheralProperties advertisement;
    advertisement.local_name = m_options.local_name;
    advertisement.rssi = m_options.rssi;
    advertisement.manufacturer_data.push_back({m_options.company_id, advertisement_data()});
    m_device->set_advertisement(std::move(advertisement));
    m_device->set_services(gatt_table(m_options.gatt));
}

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

void SimulatedCard::replace_reply(const std::string& word, std::optional<std::vector<BleBytes>> values) {
    std::lock_guard lock(m_mutex);
    if (values)
        m_replaced[word] = std::move(*values);
    else
        m_replaced.erase(word);
}

void SimulatedCard::delay_replies(core::Duration delay) {
    std::lock_guard lock(m_mutex);
    m_delay = delay;
}

void SimulatedCard::go_silent(bool silent) {
    std::lock_guard lock(m_mutex);
    m_silent = silent;
}

bool SimulatedCard::send(BleBytes value) { return m_device->notify(kCardNotifyUuid, std::move(value)); }

void SimulatedCard::received(const BleBytes& value) {
    std::vector<BleBytes> answers;
    {
        std::lock_guard lock(m_mutex);
        if (m_silent) return;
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
            if (value != expected) return;
            m_paired = true;
            answers.push_back(bytes(app_form ? "*DEV#appkey#0" : "*DEV#sdkkey#0"));
        } else {
            if (!m_paired || !starts_with(value, kCommand) || value.back() != '#') return;
            const std::string body(value.begin() + kCommand.size(), value.end() - 1);
            const std::string word = body.substr(0, body.find('#'));
            if (auto replaced = m_replaced.find(word); replaced != m_replaced.end())
                answers = replaced->second;
            else
                answers = answer(body);
        }
    }
    reply(std::move(answers));
}

std::vector<BleBytes> SimulatedCard::answer(const std::string& body) {
    const auto parts = split(body);
    const std::string& word = parts.front();
    if (word == "version")
        return {bytes(fmt::format("*DEV#version#{}#{}", m_options.software_version, m_options.hardware_version))};
    if (word == "battery")
        return {bytes(fmt::format("*DEV#battery#{}#{}#{}", m_options.battery_left, m_options.battery_right,
                                  m_options.battery_main))};
    if (word == "memory") return {bytes(fmt::format("*DEV#memory#{}#{}", m_options.free_kb, m_options.total_kb))};
    return {};
}

void SimulatedCard::reply(std::vector<BleBytes> values) {
    if (values.empty()) return;
    core::Duration delay;
    {
        std::lock_guard lock(m_mutex);
        delay = m_delay;
    }
    if (delay == core::Duration::zero()) {
        for (auto& value : values) send(std::move(value));
        return;
    }
    std::weak_ptr<SimulatedCard> weak = weak_from_this();
    core::clock().call_after(delay, [weak, values = std::move(values)]() mutable {
        if (auto card = weak.lock())
            for (auto& value : values) card->send(std::move(value));
    });
}

}  // namespace quarn::platform
