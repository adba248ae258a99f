#pragma once
// A GInputStream over a local-media body, so WebKit reads the file piece by piece on its own
// worker threads instead of receiving it whole.

#include <gio/gio.h>

#include <memory>

#include "local_media/local_media.h"

namespace quarn::host::gtk {

// Takes the body; the stream frees it when finalised.
GInputStream* media_input_stream(std::unique_ptr<local_media::MediaBody> body);

}  // namespace quarn::host::gtk
