#pragma once
// Inside net: what an open transfer and the reader of its body share. The client's thread offers
// pieces; the reader takes them. Past kStreamWindow bytes waiting, the offer is refused and the
// transfer pauses until the reader has taken half of them.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace quarn::net {

inline constexpr std::size_t kStreamWindow = 1 << 20;

// Reaches a client's thread for as long as the client lives: the client cuts the link before it
// goes, so a stream that outlives its client never touches it.
struct EngineLink {
    std::mutex mutex;
    HttpClient::Engine* engine = nullptr;
};
// Both run on any thread and only queue the request for the client's thread.
void cancel_transfer(EngineLink& link, std::uint64_t id);
void resume_transfer(EngineLink& link, std::uint64_t id);

struct HttpBodyStream::State {
    std::shared_ptr<EngineLink> link;
    std::uint64_t id = 0;

    std::mutex mutex;
    std::deque<std::string> pieces;
    std::size_t queued_bytes = 0;
    bool paused = false;  // an offer was refused; the transfer waits for the reader
    bool ended = false;
    std::optional<HttpError> failure;
    ReadDone waiting;

    // On the client's thread. False: the piece was not taken, pause the transfer.
    bool offer(std::string_view piece);
    // On the client's thread, once: the body ended, or why the transfer failed.
    void finish(std::optional<HttpError> failure);
    bool is_paused();
};

}  // namespace quarn::net
