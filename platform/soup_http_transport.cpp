#include "platform/soup_http_transport.h"

#include <libsoup/soup.h>

#include <cmath>

namespace karvona::platform {

struct SoupHttpTransport::Request {
    SoupHttpTransport* owner = nullptr;
    Ticket ticket = 0;
    SoupMessage* message = nullptr;
    GCancellable* cancellable = nullptr;
    guint timer = 0;
    bool timedOut = false;
    std::function<void(HttpResponse)> done;

    ~Request() {
        if (timer) g_source_remove(timer);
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

HttpTransport::Ticket SoupHttpTransport::post(const std::string& url, const std::string& contentType,
                                              const std::string& body, double timeoutSeconds,
                                              std::function<void(HttpResponse)> done) {
    auto request = std::make_shared<Request>();
    request->owner = this;
    request->ticket = next_++;
    request->done = std::move(done);
    request->message = soup_message_new("POST", url.c_str());
    if (!request->message) {
        // Not a URL libsoup can send to: answered like a failed connection.
        auto callback = std::move(request->done);
        g_idle_add_once(
            [](gpointer data) {
                auto* call = static_cast<std::function<void(HttpResponse)>*>(data);
                (*call)(HttpResponse{0, {}, "the service address is not a usable URL", false});
                delete call;
            },
            new std::function<void(HttpResponse)>(std::move(callback)));
        return request->ticket;
    }
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(request->message, contentType.c_str(), bytes);
    g_bytes_unref(bytes);
    request->cancellable = g_cancellable_new();
    requests_[request->ticket] = request;
    auto* ticket = new Ticket(request->ticket);
    request->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::ceil(std::max(0.0, timeoutSeconds) * 1000)),
        [](gpointer data) -> gboolean { return timedOut(data); },
        new std::pair<SoupHttpTransport*, Ticket>(this, request->ticket),
        [](gpointer data) { delete static_cast<std::pair<SoupHttpTransport*, Ticket>*>(data); });
    soup_session_send_and_read_async(
        session_, request->message, G_PRIORITY_DEFAULT, request->cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) { finished(source, result, data); }, ticket);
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

void SoupHttpTransport::finished(void* source, void* result, void* data) {
    const Ticket ticket = *static_cast<Ticket*>(data);
    delete static_cast<Ticket*>(data);
    GError* error = nullptr;
    GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), G_ASYNC_RESULT(result), &error);
    // A transport that is gone took its mark off the session.
    auto* self = static_cast<SoupHttpTransport*>(g_object_get_data(G_OBJECT(source), "karvona-transport"));
    std::shared_ptr<Request> request;
    if (self) {
        auto it = self->requests_.find(ticket);
        if (it != self->requests_.end()) {
            request = it->second;
            self->requests_.erase(it);
        }
    }
    HttpResponse response;
    if (request) {
        if (error) {
            response.timedOut = request->timedOut;
            response.error = request->timedOut ? "" : error->message;
        } else {
            response.status = static_cast<int>(soup_message_get_status(request->message));
            gsize size = 0;
            const auto* data_ = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            response.body.assign(data_ ? data_ : "", size);
        }
    }
    if (bytes) g_bytes_unref(bytes);
    if (error) g_error_free(error);
    if (request && request->done) request->done(std::move(response));
}

void SoupHttpTransport::cancel(Ticket ticket) {
    auto it = requests_.find(ticket);
    if (it == requests_.end()) return;
    auto request = it->second;
    requests_.erase(it);
    g_cancellable_cancel(request->cancellable);
}

}  // namespace karvona::platform
