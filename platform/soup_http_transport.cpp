#include "platform/soup_http_transport.h"
#include "common/text.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cmath>

namespace karvona::platform {
namespace {

// The answer is read in steps of this size, so that a long one is stopped
// at its bound rather than held whole.
constexpr gsize kReadStep = 64 * 1024;

// The body gzip-compressed by GIO's zlib converter; nullptr on failure.
GBytes* gzipped(const std::string& body) {
    GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, -1);
    GOutputStream* memory = g_memory_output_stream_new_resizable();
    GOutputStream* out = g_converter_output_stream_new(memory, G_CONVERTER(compressor));
    gsize written = 0;
    const bool ok = g_output_stream_write_all(out, body.data(), body.size(), &written, nullptr, nullptr) &&
                    g_output_stream_close(out, nullptr, nullptr);
    GBytes* bytes = ok ? g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(memory)) : nullptr;
    g_object_unref(out);
    g_object_unref(memory);
    g_object_unref(compressor);
    return bytes;
}

}  // namespace

struct SoupHttpTransport::Request {
    SoupHttpTransport* owner = nullptr;
    Ticket ticket = 0;
    SoupMessage* message = nullptr;
    GCancellable* cancellable = nullptr;
    GInputStream* stream = nullptr;
    guint timer = 0;
    bool timedOut = false;
    std::size_t maximumBytes = 0;
    std::string body;
    std::function<void(HttpResponse)> done;

    ~Request() {
        if (timer) g_source_remove(timer);
        if (stream) g_object_unref(stream);
        if (message) g_object_unref(message);
        if (cancellable) g_object_unref(cancellable);
    }
};

SoupHttpTransport::SoupHttpTransport()
    : session_(soup_session_new_with_options("user-agent", "Karvona/0.1 ", "max-conns-per-host", 2, nullptr)) {
    g_object_set_data(G_OBJECT(session_), "karvona-transport", this);
}

SoupHttpTransport::~SoupHttpTransport() {
    // Callbacks of cancelled requests find no transport.
    g_object_set_data(G_OBJECT(session_), "karvona-transport", nullptr);
    auto requests = std::move(requests_);
    for (auto& [ticket, request] : requests) g_cancellable_cancel(request->cancellable);
    soup_session_abort(session_);
    g_object_unref(session_);
}

HttpTransport::Ticket SoupHttpTransport::post(const HttpRequest& spec, std::function<void(HttpResponse)> done) {
    auto request = std::make_shared<Request>();
    request->owner = this;
    request->ticket = next_++;
    request->done = std::move(done);
    request->maximumBytes = spec.maximumAnswerBytes;
    request->message = soup_message_new("POST", spec.url.c_str());
    GBytes* bytes = nullptr;
    if (request->message)
        bytes = spec.compressBody ? gzipped(spec.body) : g_bytes_new(spec.body.data(), spec.body.size());
    if (!bytes) {
        // Not a URL libsoup can send to: answered like a failed connection.
        auto callback = std::move(request->done);
        const char* why =
            request->message ? _("the request could not be compressed") : _("the service address is not a usable URL");
        g_idle_add_once(
            [](gpointer data) {
                auto* call = static_cast<std::pair<std::function<void(HttpResponse)>, const char*>*>(data);
                call->first(HttpResponse{0, {}, call->second, false});
                delete call;
            },
            new std::pair<std::function<void(HttpResponse)>, const char*>(std::move(callback), why));
        return request->ticket;
    }
    if (spec.compressBody)
        soup_message_headers_replace(soup_message_get_request_headers(request->message), "Content-Encoding", "gzip");
    soup_message_set_request_body_from_bytes(request->message, spec.contentType.c_str(), bytes);
    g_bytes_unref(bytes);
    request->cancellable = g_cancellable_new();
    requests_[request->ticket] = request;
    request->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::ceil(std::max(0.0, spec.timeoutSeconds) * 1000)),
        [](gpointer data) -> gboolean { return timedOut(data); },
        new std::pair<SoupHttpTransport*, Ticket>(this, request->ticket),
        [](gpointer data) { delete static_cast<std::pair<SoupHttpTransport*, Ticket>*>(data); });
    soup_session_send_async(
        session_, request->message, G_PRIORITY_DEFAULT, request->cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) { sent(source, result, data); },
        new Ticket(request->ticket));
    return request->ticket;
}

int SoupHttpTransport::timedOut(void* data) {
    auto [self, ticket] = *static_cast<std::pair<SoupHttpTransport*, Ticket>*>(data);
    auto it = self->requests_.find(ticket);
    if (it != self->requests_.end()) {
        it->second->timer = 0;
        it->second->timedOut = true;
        g_cancellable_cancel(it->second->cancellable);
    }
    return G_SOURCE_REMOVE;
}

std::shared_ptr<SoupHttpTransport::Request> SoupHttpTransport::find(void* session, Ticket ticket) {
    // A transport that is gone took its mark off the session.
    auto* self = static_cast<SoupHttpTransport*>(g_object_get_data(G_OBJECT(session), "karvona-transport"));
    if (!self) return nullptr;
    auto it = self->requests_.find(ticket);
    return it == self->requests_.end() ? nullptr : it->second;
}

void SoupHttpTransport::finish(Request& request, HttpResponse response) {
    auto keep = request.owner->requests_.at(request.ticket);
    request.owner->requests_.erase(request.ticket);
    if (request.stream) g_input_stream_close_async(request.stream, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
    if (keep->done) keep->done(std::move(response));
}

void SoupHttpTransport::sent(void* source, void* result, void* data) {
    const Ticket ticket = *static_cast<Ticket*>(data);
    delete static_cast<Ticket*>(data);
    GError* error = nullptr;
    GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), G_ASYNC_RESULT(result), &error);
    auto request = find(source, ticket);
    if (!request) {
        if (stream) g_object_unref(stream);
        if (error) g_error_free(error);
        return;
    }
    request->stream = stream;
    if (error) {
        HttpResponse response;
        response.timedOut = request->timedOut;
        response.error = request->timedOut ? "" : error->message;
        g_error_free(error);
        return finish(*request, std::move(response));
    }
    const goffset declared =
        soup_message_headers_get_content_length(soup_message_get_response_headers(request->message));
    if (declared > 0 && static_cast<std::uint64_t>(declared) > request->maximumBytes) {
        HttpResponse response;
        response.status = static_cast<int>(soup_message_get_status(request->message));
        response.tooLarge = true;
        g_cancellable_cancel(request->cancellable);
        return finish(*request, std::move(response));
    }
    readMore(*request, source);
}

void SoupHttpTransport::readMore(Request& request, void* session) {
    auto* context = new std::pair<void*, Ticket>(session, request.ticket);
    g_input_stream_read_bytes_async(
        request.stream, kReadStep, G_PRIORITY_DEFAULT, request.cancellable,
        [](GObject* stream, GAsyncResult* result, gpointer data) {
            auto [where, ticket] = *static_cast<std::pair<void*, Ticket>*>(data);
            delete static_cast<std::pair<void*, Ticket>*>(data);
            GError* error = nullptr;
            GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(stream), result, &error);
            auto pending = find(where, ticket);
            if (!pending) {
                if (bytes) g_bytes_unref(bytes);
                if (error) g_error_free(error);
                return;
            }
            HttpResponse response;
            if (error) {
                response.timedOut = pending->timedOut;
                response.error = pending->timedOut ? "" : error->message;
                g_error_free(error);
                return finish(*pending, std::move(response));
            }
            gsize size = 0;
            const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            const bool tooLarge = pending->body.size() + size > pending->maximumBytes;
            if (!tooLarge && size > 0) pending->body.append(chunk, size);
            g_bytes_unref(bytes);
            if (size > 0 && !tooLarge) return readMore(*pending, where);
            response.status = static_cast<int>(soup_message_get_status(pending->message));
            if (tooLarge) {
                response.tooLarge = true;
                g_cancellable_cancel(pending->cancellable);
                std::string().swap(pending->body);
            } else {
                response.body = std::move(pending->body);
            }
            finish(*pending, std::move(response));
        },
        context);
}

void SoupHttpTransport::cancel(Ticket ticket) {
    auto it = requests_.find(ticket);
    if (it == requests_.end()) return;
    auto request = it->second;
    requests_.erase(it);
    g_cancellable_cancel(request->cancellable);
}

}  // namespace karvona::platform
