#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/main_loop.h"
#include "identify/online_lookup.h"

namespace karvona::testing {

// An HttpTransport that keeps every request for the test to answer, as the
// HttpTransport contract asks: post() returns at once and records the
// request with the loop's monotonic time; answer() hands the response to the
// request's callback on a later turn of the loop; a cancelled request is
// never answered.
class FakeHttpTransport : public HttpTransport {
public:
    struct Request {
        Ticket ticket;
        std::string url, contentType, body;
        bool compressBody;
        double timeout;
        std::size_t maximumAnswerBytes;
        double sentAt;
        std::function<void(HttpResponse)> done;
        bool cancelled = false;
    };

    explicit FakeHttpTransport(MainLoop& loop) : loop_(loop) {}

    Ticket post(const HttpRequest& request, std::function<void(HttpResponse)> done) override {
        requests.push_back(Request{next_, request.url, request.contentType, request.body, request.compressBody,
                                   request.timeoutSeconds, request.maximumAnswerBytes, loop_.monotonic(),
                                   std::move(done)});
        return next_++;
    }
    void cancel(Ticket ticket) override {
        for (auto& request : requests)
            if (request.ticket == ticket) request.cancelled = true;
    }
    // Answers the index-th request (in the order sent).
    void answer(std::size_t index, HttpResponse response) {
        Request& request = requests.at(index);
        if (request.cancelled || !request.done) return;
        auto done = std::move(request.done);
        request.done = nullptr;
        loop_.post([done = std::move(done), response = std::move(response)] { done(response); });
    }

    std::vector<Request> requests;

private:
    MainLoop& loop_;
    Ticket next_ = 1;
};

// The form fields of a request body (values decoded).
inline std::map<std::string, std::string> formFields(const std::string& body) {
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    while (at <= body.size()) {
        const std::size_t end = std::min(body.find('&', at), body.size());
        const std::string pair = body.substr(at, end - at);
        const std::size_t equals = pair.find('=');
        auto decode = [](const std::string& text) {
            std::string out;
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (text[i] == '+') {
                    out += ' ';
                } else if (text[i] == '%' && i + 2 < text.size()) {
                    out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    out += text[i];
                }
            }
            return out;
        };
        if (equals != std::string::npos) fields[decode(pair.substr(0, equals))] = decode(pair.substr(equals + 1));
        at = end + 1;
    }
    return fields;
}

// Recorded shapes of the lookup service's answers.
inline std::string oneMatchAnswer(int duration = 187) {
    return R"j({"status":"ok","results":[{"id":"9ff43b6a-4f16-427c-93c2-92307ca505e0","score":0.93,"recordings":[)j"
           R"j({"id":"cd2e7c47-16f5-46c6-a37c-a1eb7bf599ff","title":"Lighthouse","duration":)j" +
           std::to_string(duration) +
           R"j(,"artists":[{"id":"a1","name":"The Tide","joinphrase":" feat. "},{"id":"a2","name":"Mara"}],)j"
           R"j("releasegroups":[{"id":"g1","type":"Single","title":"Lighthouse (single)","releases":[{"id":"r1","date":{"year":2012}}]},)j"
           R"j({"id":"g2","type":"Album","title":"Harbour Lights","releases":[{"id":"r2","date":{"year":2014,"month":3}},{"id":"r3","date":{"year":2011}}]}]}]}]})j";
}

}  // namespace karvona::testing
