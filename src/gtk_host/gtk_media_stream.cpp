/*
 * Declares a GInputStream subclass that owns a raw pointer to a local-media body. Reads go
 * straight to the body, and its failure text becomes a G_IO_ERROR_FAILED error. Closing does
 * nothing, so the body lives until the object is finalised, and finalisation deletes it.
 * media_input_stream creates an instance and takes the body from its unique_ptr.
 */
#include "gtk_host/gtk_media_stream.h"

#include <span>

struct QuarnMediaStream {
    GInputStream parent;
    quarn::local_media::MediaBody* body;
};

struct QuarnMediaStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(QuarnMediaStream, quarn_media_stream, G_TYPE_INPUT_STREAM)

namespace {

gssize read_media(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    auto* self = reinterpret_cast<QuarnMediaStream*>(stream);
    // The count the body reports is returned as the number of bytes read.
    auto got = self->body->read(std::span<char>(static_cast<char*>(buffer), count));
    if (!got) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, got.error().c_str());
        return -1;
    }
    return static_cast<gssize>(*got);
}

// Close keeps the body; only finalisation frees it.
gboolean close_media(GInputStream*, GCancellable*, GError**) { return TRUE; }

void finalize_media(GObject* object) {
    auto* self = reinterpret_cast<QuarnMediaStream*>(object);
    delete self->body;
    // The pointer is cleared so the object holds no dangling body during the rest of finalisation.
    self->body = nullptr;
    G_OBJECT_CLASS(quarn_media_stream_parent_class)->finalize(object);
}

}  // namespace

static void quarn_media_stream_class_init(QuarnMediaStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = finalize_media;
    G_INPUT_STREAM_CLASS(klass)->read_fn = read_media;
    G_INPUT_STREAM_CLASS(klass)->close_fn = close_media;
}

static void quarn_media_stream_init(QuarnMediaStream* self) { self->body = nullptr; }

namespace quarn::host::gtk {

GInputStream* media_input_stream(std::unique_ptr<local_media::MediaBody> body) {
    auto* stream = static_cast<QuarnMediaStream*>(g_object_new(quarn_media_stream_get_type(), nullptr));
    // Ownership passes from the unique_ptr to the GObject, which deletes the body when it is
    // finalised.
    stream->body = body.release();
    return G_INPUT_STREAM(stream);
}

}  // namespace quarn::host::gtk
