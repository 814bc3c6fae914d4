// The online lookup through libsoup against a stand-in for the lookup
// service on this computer's loopback address, which checks each request as
// the real one would and answers with recorded shapes of its answers, and
// with answers no service should give.
#include <gtest/gtest.h>

#include <chromaprint.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <random>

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

// The form body, gzip-decompressed by GIO.
std::string gunzipped(GBytes* bytes) {
    GZlibDecompressor* decompressor = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
    GInputStream* memory = g_memory_input_stream_new_from_bytes(bytes);
    GInputStream* in = g_converter_input_stream_new(memory, G_CONVERTER(decompressor));
    std::string text;
    char chunk[4096];
    gssize n;
    // A read gives 0 at the end of the data and a negative number when the bytes don't decompress.
    // That second case replaces whatever was read so far with a marker, which has none of the
    // expected form fields, so the checks in the handler report it.
    while ((n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr)) > 0)
        text.append(chunk, static_cast<std::size_t>(n));
    if (n < 0) text = "(not gzip)";
    g_object_unref(in);
    g_object_unref(memory);
    g_object_unref(decompressor);
    return text;
}

// The resident memory of this process, in bytes.
std::size_t residentBytes() {
    const std::string status = readFile("/proc/self/status");
    const auto at = status.find("VmRSS:");
    // The kernel gives the figure in kB: "VmRSS:" is six characters, stoul skips the blanks after
    // it and stops before the unit, so "VmRSS:   2048 kB" becomes 2097152. Without such a line the
    // result is 0.
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

// The stand-in: one answer at a time, chosen by the test; every request it
// got, with what was wrong with it.
struct LookupServer {
    SoupServer* server = soup_server_new(nullptr, nullptr);
    std::string base;
    int status = 200;
    std::string answer;
    bool slow = false;
    // Sends the start of an answer, then one byte every 50 ms.
    bool drip = false;
    // One dripping answer and its timer; a timer of 0 means none is running.
    struct Drip {
        SoupServerMessage* message;
        guint timer = 0;
    };
    // Held by pointer because the timer and the signal handler keep the address of a Drip, which
    // must not move when the vector grows.
    std::vector<std::unique_ptr<Drip>> drips;
    std::vector<std::string> problems;
    std::map<std::string, std::string> lastFields;
    int requests = 0;
    std::vector<SoupServerMessage*> paused;

    LookupServer() {
        soup_server_add_handler(server, "/v2/lookup", handle, this, nullptr);
        GError* error = nullptr;
        // Port 0 lets the system choose a free one, so runs side by side don't collide; the
        // address is therefore read back from the server afterwards. If listening fails, `base`
        // stays empty and the test is marked as failed.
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
        // The timers go first, since their callbacks use the Drip objects and the messages of a
        // server that is about to be released.
        for (auto& drip : drips)
            if (drip->timer) g_source_remove(drip->timer);
        for (auto* message : paused) soup_server_message_unpause(message);
        soup_server_disconnect(server);
        g_object_unref(server);
    }

    // Checks a request, then answers it in one of three ways: held back, dripped, or whole with
    // the status and text the test chose. Faults in the request are collected in `problems` and do
    // not change the answer, so a test sees all of them together.
    static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
        auto& self = *static_cast<LookupServer*>(data);
        ++self.requests;
        auto problem = [&](const std::string& text) { self.problems.push_back(text); };
        if (std::string(soup_server_message_get_method(message)) != "POST") problem("not a POST");
        // libsoup also passes paths below the registered one to this handler, so the path is
        // checked in full.
        if (std::string(path) != "/v2/lookup") problem("path " + std::string(path));
        const char* type =
            soup_message_headers_get_content_type(soup_server_message_get_request_headers(message), nullptr);
        if (!type || std::string(type) != "application/x-www-form-urlencoded") problem("content type");
        const char* encoding =
            soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Content-Encoding");
        if (!encoding || std::string(encoding) != "gzip") problem("not gzip-compressed");
        SoupMessageBody* body = soup_server_message_get_request_body(message);
        GBytes* bytes = soup_message_body_flatten(body);
        self.lastFields = karvona::testing::formFields(gunzipped(bytes));
        g_bytes_unref(bytes);
        auto& fields = self.lastFields;
        // Looking up a missing field in the map gives an empty string, so an absent field is
        // reported just like a wrong one.
        if (fields["client"] != "test-key-1234") problem("client " + fields["client"]);
        if (fields["format"] != "json") problem("format");
        if (fields["meta"] != "recordings releasegroups releases compress") problem("meta " + fields["meta"]);
        if (fields["duration"] != "40") problem("duration " + fields["duration"]);
        std::uint32_t* raw = nullptr;
        int items = 0, algorithm = 0;
        const std::string& fingerprint = fields["fingerprint"];
        // The last argument says the fingerprint is base64 text. `items` is read only after
        // decoding has succeeded; at Chromaprint's usual rate of roughly eight items a second, 40
        // seconds give about 300, so fewer than 200 means much of the track is absent.
        if (chromaprint_decode_fingerprint(fingerprint.c_str(), static_cast<int>(fingerprint.size()), &raw, &items,
                                           &algorithm, 1) != 1 ||
            items < 200)
            problem("fingerprint does not decode");
        chromaprint_dealloc(raw);

        if (self.slow) {
            // A paused message sends nothing, so the client waits until its own time limit; the
            // message is remembered so that the destructor can let it go.
            soup_server_message_pause(message);
            self.paused.push_back(message);
            return;
        }
        if (self.drip) {
            soup_server_message_set_status(message, 200, nullptr);
            auto* headers = soup_server_message_get_response_headers(message);
            // Chunked encoding leaves the length open, so the client can't tell beforehand how
            // long the answer will be.
            soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
            soup_message_headers_set_content_type(headers, "application/json", nullptr);
            // 26 is the length of this literal without its closing null and must change with the
            // text. The array stays open, so the answer is an unfinished but so far valid piece of
            // JSON.
            soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_STATIC,
                                     R"({"status":"ok","results":[)", 26);
            // Until the client gives up.
            auto& drip = *self.drips.emplace_back(std::make_unique<Drip>(Drip{message}));
            // Once the message has finished, for instance because the client hung up, the timer
            // must not append to it any more. Setting the id to 0 keeps the destructor from
            // removing the same source twice.
            g_signal_connect_swapped(message, "finished", G_CALLBACK(+[](Drip* d) {
                                         if (d->timer) g_source_remove(d->timer);
                                         d->timer = 0;
                                     }),
                                     &drip);
            drip.timer = g_timeout_add(
                50,
                [](gpointer held) -> gboolean {
                    auto* d = static_cast<Drip*>(held);
                    // A space is allowed between JSON tokens, so the answer keeps growing without
                    // becoming invalid: only a limit on the whole time, not one on silence between
                    // bytes, ends it.
                    soup_message_body_append(soup_server_message_get_response_body(d->message), SOUP_MEMORY_STATIC, " ",
                                             1);
                    // libsoup pauses a chunked message when it runs out of data, so each added
                    // byte needs this call to be sent.
                    soup_server_message_unpause(d->message);
                    return G_SOURCE_CONTINUE;
                },
                &drip);
            return;
        }
        soup_server_message_set_status(message, static_cast<guint>(self.status), nullptr);
        // The answer stays the test's: a long one is not copied for each request.
        soup_server_message_set_response(message, "application/json", SOUP_MEMORY_STATIC, self.answer.data(),
                                         self.answer.size());
    }
};

// Gives each test a fresh server, transport and main loop, and the fingerprint of a real 40 second
// track, the duration the server's checks expect.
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
        // The buffer is built around a pointer to samples it can write to, and `mono` is const, so
        // it gets a copy.
        std::vector<float> copy(mono);
        writer->write(PCMBuffer::wrapping(AudioFormat::standard(rate, 1), {copy.data()},
                                          static_cast<std::uint32_t>(copy.size())));
        // The file is closed before the fingerprint is taken, so that it is complete when read
        // back.
        writer->close();
        fingerprint = acousticFingerprint(file, std::nullopt);
    }

    // One lookup of the track, from a fresh cache unless one is given.
    Json lookUp(std::filesystem::path cache = {}) {
        // The counter makes the folder name new for each call, so an answer cached by an earlier
        // lookup can't stand in for a request.
        if (cache.empty()) cache = makeFolder("online-lookup-cache-" + std::to_string(++run));
        OnlineLookupService service(loop, transport, cache, 1.0);
        std::optional<Json> result;
        service.lookup(server.base, "test-key-1234", fingerprint, 40, [&](Json r) { result = std::move(r); });
        // The server runs on this same thread's main loop, so the wait has to keep the loop
        // turning; a blocking wait would stop the answer it waits for. A lookup that never calls
        // back fails the test and returns null JSON.
        EXPECT_TRUE(runUntil([&] { return result.has_value(); }, 10));
        return result.value_or(Json());
    }

    // Members are destroyed in reverse order, so the server removes its timers and closes while
    // the main loop still exists.
    GLibMainLoop loop;
    SoupHttpTransport transport;
    LookupServer server;
    AcousticFingerprint fingerprint;
    int run = 0;
};

TEST_F(OnlineLookupPlatformTest, TheServiceGetsAProperRequestAndEachAnswerShapeItsResult) {
    // The better match comes second: "One" scores 0.9 and "Two" 0.5, and both are one second off
    // the track's 40, so the expected first suggestion "One" can't come from the order of the
    // answer or the duration.
    const std::string several =
        R"j({"status":"ok","results":[{"score":0.5,"recordings":[{"id":"b","title":"Two","duration":41}]},)j"
        R"j({"score":0.9,"recordings":[{"id":"a","title":"One","duration":39,"artists":[{"name":"X"}]}]}]})j";
    // `detail` is the first suggestion's title for a match and the whole message otherwise; when
    // it is empty, as for "none", only the state is compared.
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
        // Exactly one request per lookup, so neither the refusals nor the timeout may lead to a
        // silent retry.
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

TEST_F(OnlineLookupPlatformTest, NoAnswerIsReadWholeOrKeptUnlessItIsTheServicesAndMemoryComesBack) {
    // 100,000 recordings (16.5 MB), 10 MB of noise, nesting 100,000 deep,
    // every member of the wrong type, an empty object, a slow drip.
    std::string many = R"({"status":"ok","results":[{"id":"x","score":0.9,"recordings":[)";
    // Adding i to a twelve-digit number fills the last group of the id, from 100000000000 to
    // 100000099999, so each recording is distinct. The comma is left out before the first one to
    // keep the array valid.
    for (int i = 0; i < 100'000; ++i)
        many +=
            (i ? "," : "") + std::string(R"({"id":"00000000-0000-4000-8000-)") + std::to_string(100'000'000'000 + i) +
            R"(","title":"A recording of a much longer title than usual","duration":40,"artists":[{"name":"Someone"}]})";
    many += "]}]}";
    std::string noise(10'000'000, '\0');
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    for (char& c : noise) c = static_cast<char>(rng());
    // Only 200,000 bytes and properly closed, so it passes the length limit and puts the depth of
    // the parsing to the test.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // Valid JSON throughout: a number for the status, an object for the results, so it is the
    // reading of the members that must refuse it, not the parser.
    const std::string wrong = R"({"status":1,"results":{"id":[],"score":"high","recordings":7}})";
    const std::string tooLong = "The service's answer could not be read: it is longer than 4 MB.";
    const std::string unreadable = "The service's answer could not be read.";
    // `answer` is a reference so that the megabytes of text aren't copied again; the temporaries
    // made from the short literals live as long as the array.
    const struct Case {
        const char* name;
        const std::string& answer;
        bool drip;
        std::string message;
    } cases[] = {
        {"100,000 recordings", many, false, tooLong},
        {"10 MB of noise", noise, false, tooLong},
        {"nesting 100,000 deep", deep, false, unreadable},
        {"every member of the wrong type", wrong, false, unreadable},
        {"an empty object", "{}", false, unreadable},
        {"a slow drip", "", true,
         "Could not identify this audio: the lookup service did not answer in time. Your tags are unchanged."},
    };
    // The main loop's longest pause while the answers come in.
    double longestPause = 0, last = g_get_monotonic_time() / 1e6;
    // Ticks every 10 ms on the main loop and keeps the longest gap between two ticks. Work that
    // holds the loop shows as a longer gap: a parse of 300 ms on it would give at least 300. The
    // figure is printed, not checked.
    const guint ticker = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            auto& [pause, since] = *static_cast<std::pair<double*, double*>*>(data);
            const double now = g_get_monotonic_time() / 1e6;
            *pause = std::max(*pause, now - *since);
            *since = now;
            return G_SOURCE_CONTINUE;
        },
        new std::pair<double*, double*>(&longestPause, &last));
    // A first lookup before measuring, so that what is set up once on first use doesn't count as
    // growth. The large answers exist by now too and are part of the starting figure.
    lookUp();
    const std::size_t before = residentBytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer = c.answer;
        server.drip = c.drip;
        const auto cache = makeFolder(std::string("online-lookup-bad-") + std::to_string(++run));
        const int asked = server.requests;
        const double started = g_get_monotonic_time() / 1e6;
        const Json result = lookUp(cache);
        EXPECT_LT(g_get_monotonic_time() / 1e6 - started, 25);
        // The whole object is compared, so a suggestion or any other member beside the state and
        // the message fails.
        EXPECT_EQ(result, (Json{{"state", "unavailable"}, {"message", c.message}}));
        EXPECT_TRUE(std::filesystem::is_empty(cache)) << "nothing malformed is kept";
        // Asking again asks the service again.
        lookUp(cache);
        // One request for each of the two lookups on the same cache folder; asked + 1 would mean
        // that the failure had been remembered.
        EXPECT_EQ(server.requests, asked + 2);
        EXPECT_TRUE(server.problems.empty()) << ::testing::PrintToString(server.problems);
    }
    // The ticker writes to local variables of this test, so it has to stop before they go out of
    // scope.
    g_source_remove(ticker);
    const std::size_t after = residentBytes();
    std::printf("resident memory %.1f MB before the answers, %.1f MB after; the main loop paused %.0f ms at most\n",
                before / 1e6, after / 1e6, longestPause * 1000);
    // Converted before subtracting: memory may have shrunk, and an unsigned difference would then
    // wrap round to a huge number.
    EXPECT_LT(static_cast<double>(after) - static_cast<double>(before), 20e6);
}

TEST_F(OnlineLookupPlatformTest, NoServiceListeningIsANetworkError) {
    const std::string address = server.base;
    // The address is copied first, while the server still listens; closing it afterwards leaves a
    // well-formed address where nothing answers.
    soup_server_disconnect(server.server);
    OnlineLookupService service(loop, transport, makeFolder("online-lookup-closed"), 5.0);
    std::optional<Json> result;
    service.lookup(address, "test-key-1234", fingerprint, 40, [&](Json r) { result = std::move(r); });
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }, 10));
    EXPECT_EQ((*result)["state"], "unavailable");
    // Searching backwards from position 0 can only match at the start, so this tests the beginning
    // of the message; the reason in the brackets is left open because its wording comes from
    // below.
    EXPECT_EQ((*result)["message"].get<std::string>().rfind(
                  "Could not identify this audio: the lookup service could not be reached (", 0),
              0u)
        << *result;
}

}  // namespace
}  // namespace karvona::platform
