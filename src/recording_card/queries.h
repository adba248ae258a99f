#pragma once
// The card's answers to "version", "battery" and "memory", kept in the session's state.

#include "recording_card/manager.h"
#include "recording_card/protocol.h"

namespace quarn::recording_card {

enum class QueryKind { version = 0, battery = 1, memory = 2 };

// Stores the answer under "session lock": versions as text (empty or missing: null), levels and
// sizes as integers (missing or not a number: 0).
void apply_query_reply(CardSessionState& state, const protocol::DeviceMessage& message, QueryKind kind);

}  // namespace quarn::recording_card
