#include "storage/storage.h"

namespace quarn::storage {
namespace {

class NoLiveSessions final : public LiveSessions {
public:
    bool is_active() const override { return false; }
};

}  // namespace

const LiveSessions& no_live_sessions() {
    static const NoLiveSessions none;
    return none;
}

}  // namespace quarn::storage
