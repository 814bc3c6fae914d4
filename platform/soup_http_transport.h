#pragma once

#include <map>
#include <memory>
#include <string>

#include "identify/online_lookup.h"

typedef struct _SoupSession SoupSession;

namespace karvona::platform {

// HTTP(S) requests through libsoup on the GLib main loop; TLS through GIO's
// networking module. The time limit covers the whole request, the answer is
// read in steps up to its bound, and a compressed body is gzipped by GIO.
class SoupHttpTransport : public HttpTransport {
public:
    SoupHttpTransport();
    ~SoupHttpTransport() override;
    SoupHttpTransport(const SoupHttpTransport&) = delete;
    SoupHttpTransport& operator=(const SoupHttpTransport&) = delete;

    Ticket post(const HttpRequest& request, std::function<void(HttpResponse)> done) override;
    void cancel(Ticket ticket) override;

private:
    struct Request;
    static void sent(void* session, void* result, void* data);
    static void readMore(Request& request, void* session);
    static std::shared_ptr<Request> find(void* session, Ticket ticket);
    static void finish(Request& request, HttpResponse response);
    static int timedOut(void* data);

    SoupSession* session_;
    std::map<Ticket, std::shared_ptr<Request>> requests_;
    Ticket next_ = 1;
};

}  // namespace karvona::platform
