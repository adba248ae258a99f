#pragma once
// Inside platform: the guard that ends Quarn's children when Quarn itself ends, however it ends
// (kill -9 included). Time limits live in Quarn, so an orphan would otherwise run unbounded.

#include <sys/types.h>

namespace quarn::platform::detail {

// From now on the group ends with Quarn (SIGTERM, SIGKILL 2 s later).
void guard_group(pid_t group);
// Quarn ends the group itself: called while its leader is not reaped yet, so the id is still
// this group's.
void release_group(pid_t group);

}  // namespace quarn::platform::detail
