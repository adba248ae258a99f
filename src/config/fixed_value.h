#pragma once
// Fixed texts of this program always parse; a failure is a build mistake and stops start-up.

#include <utility>

#include "core/result.h"
#include "core/thread.h"

namespace quarn::config {

template <typename T>
T must(Result<T> value) {
    if (!value) core::panic(value.error());
    return std::move(*value);
}

}  // namespace quarn::config
