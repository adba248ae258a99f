/*
 * Builds a simulated Bluetooth central with one demo card and an in-memory credential store, and
 * returns both as the card environment whenever the simulation variable is set and non-empty.
 * demo_card fills the card's options with three tone recordings and its packet pacing. The
 * function-local static Simulated keeps the central, card and store alive, so every later call
 * returns the same objects.
 */
#include "recording_card/simulated_environment.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "logging/logging.h"
#include "platform/ble_simulated_card.h"
#include "platform/credential_store.h"

namespace quarn::recording_card {
namespace {

using namespace std::chrono_literals;

// Lives as long as the process: the central, its card and the store outlive every command.
struct Simulated {
    std::shared_ptr<platform::SimulatedBleCentral> central = std::make_shared<platform::SimulatedBleCentral>();
    std::shared_ptr<platform::SimulatedCard> card;
    platform::MemoryCredentialStore credentials;
};

platform::SimulatedCardOptions demo_card(std::string code) {
    platform::SimulatedCardOptions options;
    options.manufacturer_code = std::move(code);
    options.local_name = "QuarnCard-Demo";
    // Three recordings of tones, 20 s to 90 s long; data arrives as a card sends it, packet by packet.
    const double seconds[] = {20, 45, 90};
    for (int i = 0; i < 3; ++i) {
        platform::SimulatedCardFile file;
        file.sn = i + 1;
        // The name is the same number as start_timestamp, zero-padded to ten digits; for i = 1
        // that gives "1765703600", one hour after the first file.
        file.name = fmt::format("{:010}", 1765700000 + 3600 * i);
        file.start_timestamp = 1765700000.0 + 3600 * i;
        file.end_timestamp = file.start_timestamp + seconds[i];
        file.crc = fmt::format("c{:03}", i + 1);
        // Tone frequencies step by 110, giving 330, 440 and 550 for the three files, each encoded
        // with 80 as the frame argument.
        file.audio = platform::encode_card_audio(platform::card_tone(seconds[i], 330.0 + 110 * i, 0.2), 80);
        options.files.push_back(std::move(file));
    }
    options.files_per_page = 2;
    options.packet_payload = 480;
    options.packet_interval = 5ms;
    options.live_interval = 100ms;
    return options;
}

}  // namespace

std::optional<CardEnvironment> simulated_environment_from_variable() {
    const char* code = std::getenv(kSimulatedCardVariable);
    if (!code || !*code) return std::nullopt;
    static Simulated simulated;
    // Only the first call with the variable set creates and registers the card. Later calls reuse
    // it even if the variable changed, so the manufacturer code stays the one read first.
    if (!simulated.card) {
        simulated.card = platform::SimulatedCard::create(demo_card(code));
        simulated.central->add_adapter()->add_device(simulated.card->device());
        logging::info("recording_card", "The recording card is simulated ({} is set)", kSimulatedCardVariable);
    }
    return CardEnvironment{simulated.central, &simulated.credentials};
}

}  // namespace quarn::recording_card
