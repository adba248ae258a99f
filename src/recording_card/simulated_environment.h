#pragma once
// The card Quarn talks to when QUARN_SIMULATED_CARD is set at start-up: the simulated central
// with one card in range, whose manufacturer code is the variable's value, holding a few
// recordings, and an in-memory credential store, so that trying the card view never touches the
// user's keyring or Bluetooth.

#include <optional>

#include "recording_card/manager.h"

namespace quarn::recording_card {

inline constexpr const char* kSimulatedCardVariable = "QUARN_SIMULATED_CARD";

// None when the variable is unset or empty.
std::optional<CardEnvironment> simulated_environment_from_variable();

}  // namespace quarn::recording_card
