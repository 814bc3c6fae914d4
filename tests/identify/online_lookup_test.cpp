#include <gtest/gtest.h>

#include <chromaprint.h>

#include "audio/audio_file.h"
#include "common/recorder_error.h"
#include "identify/online_lookup.h"
#include "identify_test_support.h"
#include "support/fake_http_transport.h"
#include "support/manual_main_loop.h"
#include "support/temp_dir.h"

namespace karvona::identify_tests {
namespace {

namespace fs = std::filesystem;
using karvona::testing::FakeHttpTransport;
using karvona::testing::formFields;
using karvona::testing::oneMatchAnswer;

std::string couldNot(const std::string& reason) {
    return "Could not identify this audio: " + reason + ". Your tags are unchanged.";
}

TEST(OnlineLookupTest, AnswersBecomeSuggestionsOrClearMessages) {
    const std::string several =
        R"j({"status":"ok","results":[)j"
        R"j({"score":0.61,"recordings":[{"id":"r-low","title":"Echo","artists":[{"name":"A"},{"name":"B"}],"duration":180}]},)j"
        R"j({"score":0.97,"recordings":[{"id":"r-high","title":"Echo (remaster)","duration":181},{"id":"r-long","title":"Echo (live)","duration":260},)j"
        R"j({"id":"r-bare"}]},{"score":0.5,"recordings":[{"id":"r-high","title":"dup"}]}]})j";
    struct Case {
        const char* name;
        HttpResponse response;
        double duration;
        Json expected;
    } cases[] = {
        {"one match: artists with their join phrases, the album's title, the earliest year",
         {200, oneMatchAnswer(), {}, false},
         190,
         Json{{"state", "matched"},
              {"suggestions",
               {{{"recordingId", "cd2e7c47-16f5-46c6-a37c-a1eb7bf599ff"},
                 {"score", 0.93},
                 {"title", "Lighthouse"},
                 {"artist", "The Tide feat. Mara"},
                 {"album", "Harbour Lights"},
                 {"year", "2011"},
                 {"duration", 187}}}}}},
        {"several, best first, each recording once, none of another length or without a name",
         {200, several, {}, false},
         183,
         Json{{"state", "matched"},
              {"suggestions",
               {{{"recordingId", "r-high"}, {"score", 0.97}, {"title", "Echo (remaster)"}, {"duration", 181}},
                {{"recordingId", "r-low"},
                 {"score", 0.61},
                 {"title", "Echo"},
                 {"artist", "A, B"},
                 {"duration", 180}}}}}},
        {"none",
         {200, R"({"status":"ok","results":[]})", {}, false},
         200,
         Json{{"state", "no-match"},
              {"message", "No match found online. This music may not be in the online database yet."}}},
        {"only recordings of another length: a fragment",
         {200, oneMatchAnswer(187), {}, false},
         40,
         Json{{"state", "no-match"},
              {"message",
               "No recording of this length was found online: the track may be a fragment of a longer song "
               "or another cut of it. Mark the whole song as one track to look it up."}}},
        {"an error answer",
         {400, R"({"status":"error","error":{"code":4,"message":"invalid API key"}})", {}, false},
         200,
         Json{{"state", "unavailable"},
              {"message", couldNot("the lookup service refused the request (invalid API key)")}}},
        {"too many requests",
         {429, "", {}, false},
         200,
         Json{{"state", "unavailable"},
              {"message", couldNot("the lookup service has too many requests just now; try again in a minute")}}},
        {"no answer in time",
         {0, "", {}, true},
         200,
         Json{{"state", "unavailable"}, {"message", couldNot("the lookup service did not answer in time")}}},
        {"no connection",
         {0, "", "Could not resolve host", false},
         200,
         Json{{"state", "unavailable"},
              {"message", couldNot("the lookup service could not be reached (Could not resolve host)")}}},
        {"a server failure",
         {503, "<html>", {}, false},
         200,
         Json{{"state", "unavailable"}, {"message", couldNot("the lookup service answered with HTTP status 503")}}},
        {"an answer that is not the service's",
         {200, "[1,2]", {}, false},
         200,
         Json{{"state", "unavailable"}, {"message", couldNot("the lookup service's answer could not be read")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lookupResult(c.response, c.duration), c.expected);
    }
}

struct Queue {
    karvona::testing::ManualMainLoop loop;
    FakeHttpTransport transport{loop};
    karvona::testing::TempDir cache;
    OnlineLookupService service{loop, transport, cache.path() / "lookups"};
    std::vector<Json> results;

    OnlineLookupService::Ticket lookup(const std::string& fingerprint, int duration = 190) {
        return service.lookup("http://127.0.0.1:9/", "key+/&", AcousticFingerprint{fingerprint, duration}, duration,
                              [this](Json result) { results.push_back(std::move(result)); });
    }
};

TEST(OnlineLookupTest, OneQueueSendsAtMostThreeRequestsASecond) {
    Queue q;
    for (int i = 0; i < 10; ++i) q.lookup("AQAAF" + std::to_string(i));
    q.loop.runUntilIdle();
    for (int step = 0; step < 100 && q.transport.requests.size() < 10; ++step) q.loop.advance(0.05);
    ASSERT_EQ(q.transport.requests.size(), 10u);
    for (std::size_t i = 1; i < 10; ++i)
        EXPECT_GE(q.transport.requests[i].sentAt - q.transport.requests[i - 1].sentAt, 1.0 / 3 - 1e-9) << i;
    EXPECT_LT(q.transport.requests[9].sentAt, 3.1);

    const auto& first = q.transport.requests[0];
    EXPECT_EQ(first.url, "http://127.0.0.1:9/v2/lookup");
    EXPECT_EQ(first.contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(first.timeout, kLookupTimeoutSeconds);
    const auto fields = formFields(first.body);
    EXPECT_EQ(fields.at("client"), "key+/&");
    EXPECT_EQ(fields.at("duration"), "190");
    EXPECT_EQ(fields.at("fingerprint"), "AQAAF0");
    EXPECT_EQ(fields.at("meta"), "recordings releasegroups releases compress");
    EXPECT_EQ(fields.at("format"), "json");
}

TEST(OnlineLookupTest, AcceptedAnswersAreCachedByFingerprintAndCancelledLookupsNeverAnswer) {
    Queue q;
    q.lookup("AQAAE");
    q.loop.runUntilIdle();
    q.transport.answer(0, HttpResponse{200, oneMatchAnswer(), {}, false});
    q.loop.runUntilIdle();
    ASSERT_EQ(q.results.size(), 1u);
    EXPECT_EQ(q.results[0]["state"], "matched");

    // The same fingerprint again: from the cache, without a request.
    q.lookup("AQAAE");
    q.loop.advance(1);
    ASSERT_EQ(q.results.size(), 2u);
    EXPECT_EQ(q.results[1], q.results[0]);
    EXPECT_EQ(q.service.requestsSent(), 1u);

    // Refusals are not kept; a cancelled lookup gets no answer.
    q.lookup("AQAAR");
    q.loop.advance(1);
    q.transport.answer(1, HttpResponse{429, "", {}, false});
    q.loop.runUntilIdle();
    EXPECT_EQ(q.results.back()["state"], "unavailable");
    q.lookup("AQAAR");
    const auto queued = q.lookup("AQAAX");
    q.service.cancel(queued);
    q.loop.advance(2);
    EXPECT_EQ(q.service.requestsSent(), 3u) << "the refused fingerprint is asked again, the cancelled one never";
    q.transport.answer(2, HttpResponse{200, R"({"status":"ok","results":[]})", {}, false});
    q.loop.runUntilIdle();
    EXPECT_EQ(q.results.size(), 4u);
}

TEST(OnlineLookupTest, FingerprintOfATrackDecodesAndCoversItsRange) {
    karvona::testing::TempDir dir;
    const double rate = 44100;
    const auto mono = melody(rate, 50, 4);
    std::vector<float> left(mono), right(mono);
    for (float& v : right) v *= 0.5f;
    AudioFileSettings settings;
    settings.sampleRate = rate;
    settings.channels = 2;
    settings.bitDepth = 16;
    settings.isFloat = false;
    settings.isBigEndian = false;
    const fs::path file = dir.path() / "working.caf";
    auto writer = AudioFileWriter::open(file, settings);
    writer->write(PCMBuffer::wrapping(AudioFormat::standard(rate, 2), {left.data(), right.data()},
                                      static_cast<std::uint32_t>(mono.size())));
    writer->close();

    const AcousticFingerprint track = acousticFingerprint(file, Json{{"start", 4}, {"end", 39.6}});
    EXPECT_EQ(track.durationSeconds, 36);
    EXPECT_EQ(acousticFingerprint(file, Json{{"start", 4}, {"end", 39.6}}).fingerprint, track.fingerprint);
    const AcousticFingerprint whole = acousticFingerprint(file, std::nullopt);
    EXPECT_EQ(whole.durationSeconds, 50);
    EXPECT_NE(whole.fingerprint, track.fingerprint);

    std::uint32_t* raw = nullptr;
    int size = 0, algorithm = -1;
    ASSERT_EQ(chromaprint_decode_fingerprint(track.fingerprint.c_str(), static_cast<int>(track.fingerprint.size()),
                                             &raw, &size, &algorithm, 1),
              1);
    // About eight items a second of audio.
    EXPECT_NEAR(size, 36 * 8, 36);
    EXPECT_EQ(algorithm, CHROMAPRINT_ALGORITHM_DEFAULT);
    chromaprint_dealloc(raw);

    EXPECT_THROW(acousticFingerprint(file, Json{{"start", 60}}), RecorderError);
    EXPECT_DOUBLE_EQ(trackSeconds(Json{{"start", 10}, {"end", 80}}, 50), 40);
}

}  // namespace
}  // namespace karvona::identify_tests
