/*
 * Converts Bluetooth LE addresses to and from colon-separated hex text, formats timeout messages,
 * and holds the process's BLE central. The central is created lazily under a mutex unless one was
 * installed, and the system one reports an empty adapter list.
 */
#include "platform/ble_central.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

namespace quarn::platform {
namespace {

// Stands for the system's central until Quarn speaks to BlueZ: no adapter, so every card
// command answers at once that there is none.
class NoAdapterCentral final : public BleCentral {
public:
    Result<std::vector<std::shared_ptr<BleAdapter>>> adapters() override {
        return std::vector<std::shared_ptr<BleAdapter>>{};
    }
};

std::mutex g_central_mutex;
std::shared_ptr<BleCentral> g_central;

// Returns -1 for any non-hex character, which parse_ble_address treats as invalid.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string format_ble_address(const BleAddress& address) {
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", address[0], address[1], address[2], address[3],
                       address[4], address[5]);
}

std::optional<BleAddress> parse_ble_address(std::string_view text) {
    // 17 characters is six two-digit bytes plus five colons.
    if (text.size() != 17) return std::nullopt;
    BleAddress address{};
    for (std::size_t i = 0; i < 6; ++i) {
        const std::size_t at = i * 3;
        // Colons are checked only between bytes, at positions 2, 5, 8, 11 and 14.
        if (i > 0 && text[at - 1] != ':') return std::nullopt;
        const int high = hex_digit(text[at]);
        const int low = hex_digit(text[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example, high 'A' and low '3' give 10 × 16 + 3 = 163.
        address[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return address;
}

std::string ble_timeout_text(core::Duration limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    // Whole seconds print as seconds: 2000 ms gives "timed out after 2 s", while 1500 ms stays in
    // milliseconds.
    if (ms % 1000 == 0) return fmt::format("timed out after {} s", ms / 1000);
    return fmt::format("timed out after {} ms", ms);
}

std::shared_ptr<BleCentral> make_system_ble_central() { return std::make_shared<NoAdapterCentral>(); }

std::shared_ptr<BleCentral> ble_central() {
    std::lock_guard lock(g_central_mutex);
    if (!g_central) g_central = make_system_ble_central();
    return g_central;
}

void install_ble_central(std::shared_ptr<BleCentral> central) {
    std::lock_guard lock(g_central_mutex);
    g_central = std::move(central);
}

}  // namespace quarn::platform
