#pragma once
// The recording card: a pocket recorder reached over Bluetooth LE. Quarn finds it by its
// advertisement, connects and pairs with the manufacturer code, and speaks its "#"-separated text
// protocol over one GATT service. The module binds the recording_card_* commands, provides the
// managed RecordingCardManager and sends `recording-card-event`.

#include "shell/shell.h"

namespace quarn::recording_card {

struct CardEnvironment;

// Binds the commands with the given Bluetooth LE central and credential store.
void register_commands_with(shell::Registry& registry, CardEnvironment environment);
// The same with the process's central and credential store.
void register_commands(shell::Registry& registry);

}  // namespace quarn::recording_card
