// The online lookup through libsoup against a stand-in for the lookup
// service on this computer's loopback address, which checks each request as
// the real one would and answers with recorded shapes of its answers.
#include <gtest/gtest.h>

#include <chromaprint.h>
#include <libsoup/soup.h>

#include "audio/audio_file.h"
#include "identify/identify_test_support.h"
#include "identify/online_lookup.h"
#include "platform/glib_main_loop.h"
#include "platform/soup_http_transport.h"
#include "platform_test_support.h"
#include "support/fake_http_transport.h"

namespace karvona::platform {
namespace {

using namespace karvona::platform::testing;

// The stand-in: one answer at a time, chosen by the test; every request it
// got, with what was wrong with it.
struct LookupServer {
    SoupServer* server = soup_server_new(nullptr, nullptr);
    std::string base;
    int status = 200;
    std::string answer;
    bool slow = false;
    std::vector<std::string> problems;
    std::map<std::string, std::string> lastFields;
    int requests = 0;
    std::vector<SoupServerMessage*> paused;

    LookupServer() {
        soup_server_add_handler(server, "/v2/lookup", handle, this, nullptr);
        GError* error = nullptr;
        if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        GSList* uris = soup_server_get_uris(server);
        char* text = g_uri_to_string(static_cast<GUri*>(uris->data));
        base = text;
        g_free(text);
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~LookupServer() {
        for (auto* message : paused) soup_server_message_unpause(message);
        soup_server_disconnect(server);
        g_object_unref(server);
    }

    static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
        auto& self = *static_cast<LookupServer*>(data);
        ++self.requests;
        auto problem = [&](const std::string& text) { self.problems.push_back(text); };
        if (std::string(soup_server_message_get_method(message)) != "POST") problem("not a POST");
        if (std::string(path) != "/v2/lookup") problem("path " + std::string(path));
        const char* type =
            soup_message_headers_get_content_type(soup_server_message_get_request_headers(message), nullptr);
        if (!type || std::string(type) != "application/x-www-form-urlencoded") problem("content type");
        SoupMessageBody* body = soup_server_message_get_request_body(message);
        GBytes* bytes = soup_message_body_flatten(body);
        gsize size = 0;
        const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        self.lastFields = karvona::testing::formFields(std::string(text ? text : "", size));
        g_bytes_unref(bytes);
        auto& fields = self.lastFields;
        if (fields["client"] != "test-key-1234") problem("client " + fields["client"]);
        if (fields["format"] != "json") problem("format");
        if (fields["meta"] != "recordings releasegroups releases compress") problem("meta " + fields["meta"]);
        if (fields["duration"] != "40") problem("duration " + fields["duration"]);
        std::uint32_t* raw = nullptr;
        int items = 0, algorithm = 0;
        const std::string& fingerprint = fields["fingerprint"];
        if (chromaprint_decode_fingerprint(fingerprint.c_str(), static_cast<int>(fingerprint.size()), &raw, &items,
                                           &algorithm, 1) != 1 ||
            items < 200)
            problem("fingerprint does not decode");
        chromaprint_dealloc(raw);

        if (self.slow) {
            soup_server_message_pause(message);
            self.paused.push_back(message);
            return;
        }
        soup_server_message_set_status(message, static_cast<guint>(self.status), nullptr);
        soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, self.answer.data(),
                                         self.answer.size());
    }
};

class OnlineLookupPlatformTest : public ::testing::Test {
protected:
    OnlineLookupPlatformTest() {
        const double rate = 44100;
        const auto mono = karvona::identify_tests::melody(rate, 40, 9);
        AudioFileSettings settings;
        settings.sampleRate = rate;
        settings.channels = 1;
        settings.bitDepth = 16;
        settings.isFloat = false;
        settings.isBigEndian = false;
        const auto file = makeFolder("online-lookup") / "track.caf";
        auto writer = AudioFileWriter::open(file, settings);
        std::vector<float> copy(mono);
        writer->write(PCMBuffer::wrapping(AudioFormat::standard(rate, 1), {copy.data()},
                                          static_cast<std::uint32_t>(copy.size())));
        writer->close();
        fingerprint = acousticFingerprint(file, std::nullopt);
    }

    // One lookup of the track, from a fresh cache.
    Json lookUp() {
        OnlineLookupService service(loop, transport, makeFolder("online-lookup-cache-" + std::to_string(++run)), 1.0);
        std::optional<Json> result;
        service.lookup(server.base, "test-key-1234", fingerprint, 40, [&](Json r) { result = std::move(r); });
        EXPECT_TRUE(runUntil([&] { return result.has_value(); }, 10));
        return result.value_or(Json());
    }

    GLibMainLoop loop;
    SoupHttpTransport transport;
    LookupServer server;
    AcousticFingerprint fingerprint;
    int run = 0;
};

TEST_F(OnlineLookupPlatformTest, TheServiceGetsAProperRequestAndEachAnswerShapeItsResult) {
    const std::string several =
        R"j({"status":"ok","results":[{"score":0.5,"recordings":[{"id":"b","title":"Two","duration":41}]},)j"
        R"j({"score":0.9,"recordings":[{"id":"a","title":"One","duration":39,"artists":[{"name":"X"}]}]}]})j";
    struct Case {
        const char* name;
        int status;
        std::string answer;
        bool slow;
        std::string state;
        std::string detail;
    } cases[] = {
        {"one match", 200, karvona::testing::oneMatchAnswer(41), false, "matched", "Lighthouse"},
        {"several", 200, several, false, "matched", "One"},
        {"none", 200, R"({"status":"ok","results":[]})", false, "no-match", ""},
        {"an error answer", 400, R"({"status":"error","error":{"code":4,"message":"invalid API key"}})", false,
         "unavailable",
         "Could not identify this audio: the lookup service refused the request (invalid API key). Your tags are "
         "unchanged."},
        {"too many requests", 429, "", false, "unavailable",
         "Could not identify this audio: the lookup service has too many requests just now; try again in a minute. "
         "Your tags are unchanged."},
        {"a slow answer", 200, "", true, "unavailable",
         "Could not identify this audio: the lookup service did not answer in time. Your tags are unchanged."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.status = c.status;
        server.answer = c.answer;
        server.slow = c.slow;
        server.problems.clear();
        const int before = server.requests;
        const Json result = lookUp();
        EXPECT_EQ(server.requests, before + 1);
        EXPECT_TRUE(server.problems.empty()) << ::testing::PrintToString(server.problems);
        EXPECT_EQ(result["state"], c.state) << result;
        if (c.state == "matched") {
            EXPECT_EQ(result["suggestions"][0]["title"], c.detail);
        } else if (!c.detail.empty()) {
            EXPECT_EQ(result["message"], c.detail);
        }
    }
}

TEST_F(OnlineLookupPlatformTest, NoServiceListeningIsANetworkError) {
    const std::string address = server.base;
    soup_server_disconnect(server.server);
    OnlineLookupService service(loop, transport, makeFolder("online-lookup-closed"), 5.0);
    std::optional<Json> result;
    service.lookup(address, "test-key-1234", fingerprint, 40, [&](Json r) { result = std::move(r); });
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }, 10));
    EXPECT_EQ((*result)["state"], "unavailable");
    EXPECT_EQ((*result)["message"].get<std::string>().rfind(
                  "Could not identify this audio: the lookup service could not be reached (", 0),
              0u)
        << *result;
}

}  // namespace
}  // namespace karvona::platform
