#pragma once

#include <map>
#include <memory>
#include <string>

#include "identify/online_lookup.h"

typedef struct _SoupSession SoupSession;

namespace karvona::platform {

// HTTP(S) requests through libsoup on the GLib main loop; TLS through GIO's
// networking module. The time limit covers the whole request.
class SoupHttpTransport : public HttpTransport {
public:
    SoupHttpTransport();
    ~SoupHttpTransport() override;
    SoupHttpTransport(const SoupHttpTransport&) = delete;
    SoupHttpTransport& operator=(const SoupHttpTransport&) = delete;

    Ticket post(const std::string& url, const std::string& contentType, const std::string& body, double timeoutSeconds,
                std::function<void(HttpResponse)> done) override;
    void cancel(Ticket ticket) override;

private:
    struct Request;
    static void finished(void* source, void* result, void* data);
    static int timedOut(void* data);

    SoupSession* session_;
    std::map<Ticket, std::shared_ptr<Request>> requests_;
    Ticket next_ = 1;
};

}  // namespace karvona::platform
