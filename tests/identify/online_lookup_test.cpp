/*
 * Follows an online lookup from the answer backwards: first how an HTTP response becomes
 * suggestions or a message, then how requests are queued, spaced, cached and cancelled, and last
 * how the fingerprint that is sent gets made. lookupResult() is tested on responses written out
 * here. The queue tests run the service on a hand-driven loop and a fake transport, so time passes
 * when a test advances it and answers arrive when a test supplies them. The fingerprint tests
 * write real audio files and compare the results with the Chromaprint library and its fpcalc tool,
 * which must be installed.
 */
#include <gtest/gtest.h>

#include <chromaprint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "audio/audio_file.h"
#include "common/recorder_error.h"
#include "common/temp_files.h"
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

// The frame shared by the messages for a service that failed or refused. Answers that arrive but
// can't be read have a wording of their own.
std::string couldNot(const std::string& reason) {
    return "Could not identify this audio: " + reason + ". Your tags are unchanged.";
}

TEST(OnlineLookupTest, AnswersBecomeSuggestionsOrClearMessages) {
    // For a track of 183 s, r-high (181 s) and r-low (180 s) remain, in order of score. r-long is
    // dropped for its 260 s, r-bare for having no title, and the second r-high because the
    // recording is already listed with 0.97. The literals need the delimiter j because titles such
    // as "Echo (live)" contain the characters that would end a plain raw string.
    const std::string several =
        R"j({"status":"ok","results":[)j"
        R"j({"score":0.61,"recordings":[{"id":"r-low","title":"Echo","artists":[{"name":"A"},{"name":"B"}],"duration":180}]},)j"
        R"j({"score":0.97,"recordings":[{"id":"r-high","title":"Echo (remaster)","duration":181},{"id":"r-long","title":"Echo (live)","duration":260},)j"
        R"j({"id":"r-bare"}]},{"score":0.5,"recordings":[{"id":"r-high","title":"dup"}]}]})j";
    // The response's members are, in order, the HTTP status, the body, the transport's error text,
    // whether the request timed out, and whether the answer exceeded the size limit. The duration
    // is the track's own length, against which recordings are filtered: one of 187 s suits a track
    // of 190 s but not one of 40 s.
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
        {"members the service leaves out may be null",
         {200,
          R"({"status":"ok","results":[{"id":"x","score":0.8,"recordings":[{"id":"n","title":"Null","duration":null,)"
          R"("artists":null,"releasegroups":[{"title":"G","type":null,"releases":[{"date":null}]}]}]}]})",
          {},
          false},
         200,
         Json{{"state", "matched"},
              {"suggestions", {{{"recordingId", "n"}, {"score", 0.8}, {"title", "Null"}, {"album", "G"}}}}}},
        {"the score after the recordings",
         {200, R"({"status":"ok","results":[{"recordings":[{"id":"late","title":"Late"}],"score":0.4}]})", {}, false},
         200,
         Json{{"state", "matched"}, {"suggestions", {{{"recordingId", "late"}, {"score", 0.4}, {"title", "Late"}}}}}},
        {"an answer longer than the transport read",
         {200, "", {}, false, true},
         200,
         Json{{"state", "unavailable"},
              {"message", "The service's answer could not be read: it is longer than 4 MB."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole object is compared, so a member that should be absent fails the test too.
        // Where the service sends null for a duration or an artist list, the suggestion must leave
        // that member out.
        EXPECT_EQ(lookupResult(c.response, c.duration), c.expected);
    }
}

// Answers of the service's status and shape that depart from its documented
// form: each is an error, never a "no match".
TEST(OnlineLookupTest, AnAnswerNotOfTheDocumentedFormCannotBeRead) {
    // The answer with one member (or none) replaced by another value.
    auto shaped = [](const std::string& member = "", const std::string& value = "") {
        // The order matters: each placeholder is looked for once, in the text as it stands, so an
        // outer part such as $recordings must come before $id and $title, which enter the text
        // with it.
        const std::pair<const char*, const char*> parts[] = {
            {"$status", R"("ok")"},
            {"$results", R"([{"id":$rid,"score":$score,"recordings":$recordings}])"},
            {"$rid", R"("x")"},
            {"$score", "0.9"},
            {"$recordings", R"([{"id":$id,"title":$title,"duration":$duration,"artists":$artists,)"
                            R"("releasegroups":$groups}])"},
            {"$id", R"("r")"},
            {"$title", R"("T")"},
            {"$duration", "200"},
            {"$artists", R"([{"name":$name}])"},
            {"$name", R"("A")"},
            {"$groups", R"([{"title":"G","type":$type,"releases":[{"date":$date}]}])"},
            {"$type", R"("Album")"},
            {"$date", R"({"year":$year})"},
            {"$year", "1999"},
        };
        std::string text = R"({"status":$status,"results":$results})";
        // A placeholder may be missing, because swapping an outer part removes those inside it:
        // with $results replaced, $rid and all below it never enter the text.
        for (const auto& [name, fallback] : parts)
            if (auto at = text.find(name); at != std::string::npos)
                text.replace(at, std::strlen(name), name == member ? value : fallback);
        return text;
    };
    // The unchanged answer must be readable, or every swap below would pass for the wrong reason.
    ASSERT_EQ(lookupResult({200, shaped(), {}, false}, 200)["suggestions"][0], (Json{{"recordingId", "r"},
                                                                                     {"score", 0.9},
                                                                                     {"title", "T"},
                                                                                     {"artist", "A"},
                                                                                     {"album", "G"},
                                                                                     {"year", "1999"},
                                                                                     {"duration", 200}}));
    // Each member the reading uses, in turn, of a type the service never sends.
    const std::pair<std::string, std::string> swaps[] = {
        {"$status", "1"},
        {"$results", R"({"a":1})"},
        {"$rid", "7"},
        {"$score", R"("0.9")"},
        {"$recordings", R"("r")"},
        {"$id", R"(["r"])"},
        {"$title", R"({"t":1})"},
        {"$duration", R"("200")"},
        {"$artists", R"([["A"]])"},
        {"$name", "false"},
        {"$type", "2"},
        {"$date", R"("1999")"},
        {"$year", R"("1999")"},
    };
    // Nothing is converted, even where the meaning would be clear: a score or year in quotes makes
    // the answer unreadable. The result's own id is checked too, though it appears in no
    // suggestion. One wrong member spoils the whole answer, so a change on the service's side is
    // not mistaken for music it doesn't know.
    for (const auto& [member, value] : swaps) {
        SCOPED_TRACE(member + " " + value);
        EXPECT_EQ(lookupResult({200, shaped(member, value), {}, false}, 200),
                  (Json{{"state", "unavailable"}, {"message", "The service's answer could not be read."}}));
    }
    // Well-formed JSON, nested 100,000 deep in a member that the reading doesn't use. A parser
    // that recurses once per level could run out of stack on it, so it must be turned down before
    // that.
    const std::string deep =
        R"({"status":"ok","results":[{"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}]}";
    const std::string everyMemberWrong =
        R"({"status":true,"results":[{"id":[],"score":{},"recordings":[{"id":1,"title":2,"duration":"3"}]}]})";
    for (const std::string& answer : {deep, everyMemberWrong, std::string("{}"), std::string("[1,2]"),
                                      std::string(R"({"status":"ok","results":[)"), std::string("\x00noise")}) {
        // Shortened, since the nested answer alone is over 200,000 characters long.
        SCOPED_TRACE(answer.substr(0, 60));
        EXPECT_EQ(lookupResult({200, answer, {}, false}, 200),
                  (Json{{"state", "unavailable"}, {"message", "The service's answer could not be read."}}));
    }
}

TEST(OnlineLookupTest, AManyRecordingAnswerOffersTheBestFewByScore) {
    // 3,000 recordings in 300 results, scores in a shuffled order, each
    // recording twice (the second time with a lower score).
    std::mt19937 rng(7);
    // Result r gets the rank order[r], from which both its score and its ids follow: rank 299
    // scores 0.299 and holds r2990 to r2999. The shuffle puts that result at an arbitrary place,
    // so taking the first results as they come would fail.
    std::vector<int> order(300);
    for (int i = 0; i < 300; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::string answer = R"({"status":"ok","results":[)";
    for (int r = 0; r < 300; ++r) {
        const int rank = order[r];
        answer += (r ? "," : "") + std::string(R"({"score":)") + std::to_string(rank / 1000.0) + R"(,"recordings":[)";
        for (int k = 0; k < 10; ++k)
            answer += (k ? "," : "") + std::string(R"({"id":"r)") + std::to_string(rank * 10 + k) +
                      R"(","title":"Song )" + std::to_string(rank * 10 + k) + R"(","duration":200})";
        answer += "]}";
    }
    // Lists the first recording of each result once more, r0, r10 and so on up to r2990, now with
    // score 0. r2990 must still come first with 0.299, so a later, lower score may not replace the
    // earlier one.
    for (int r = 0; r < 300; ++r)
        answer += R"(,{"score":0.0,"recordings":[{"id":"r)" + std::to_string(r * 10) + R"(","title":"Again"}]})";
    answer += "]}";
    const Json result = lookupResult({200, answer, {}, false}, 200);
    // Stops the test on a wrong count, because the loop below indexes up to kMaximumSuggestions.
    ASSERT_EQ(result["suggestions"].size(), kMaximumSuggestions);
    // The best result's ten recordings, in the order the service listed them.
    for (std::size_t i = 0; i < kMaximumSuggestions; ++i) {
        // Works as long as kMaximumSuggestions is at most ten, the number of recordings that share
        // the best score.
        EXPECT_EQ(result["suggestions"][i]["recordingId"], "r" + std::to_string(2990 + i));
        EXPECT_EQ(result["suggestions"][i]["score"], 0.299);
    }
}

// The order of the members matters: the service is built from the loop, the transport and the
// cache directory, so they come before it, and it is destroyed before they are. Results are
// collected in the order in which the lookups are answered.
struct Queue {
    karvona::testing::ManualMainLoop loop;
    FakeHttpTransport transport{loop};
    karvona::testing::TempDir cache;
    OnlineLookupService service{loop, transport, cache.path() / "lookups"};
    std::vector<Json> results;

    // The key contains characters with a meaning of their own in a form body, so that the encoding
    // is put to the test. The callback keeps `this`, so a Queue must stay where it is while
    // lookups are pending.
    OnlineLookupService::Ticket lookup(const std::string& fingerprint, int duration = 190) {
        return service.lookup("http://127.0.0.1:9/", "key+/&", AcousticFingerprint{fingerprint, duration}, duration,
                              [this](Json result) { results.push_back(std::move(result)); });
    }
};

TEST(OnlineLookupTest, OneQueueNeverSendsMoreThanThreeRequestsInAnySecond) {
    Queue q;
    // Each lookup has its own fingerprint, so none can be answered from the cache and all twenty
    // must be sent.
    for (int i = 0; i < 20; ++i) q.lookup("AQAAF" + std::to_string(i));
    q.loop.runUntilIdle();
    // Moves time on in steps of 10 ms, for at most 10 s, so a queue that stalls ends in a failed
    // count and not in an endless loop. No request is answered meanwhile, so sending may not wait
    // for earlier answers.
    for (int step = 0; step < 1000 && q.transport.requests.size() < 20; ++step) q.loop.advance(0.01);
    ASSERT_EQ(q.transport.requests.size(), 20u);
    // If request i comes at least 1.1 s after request i - 3, no four requests fit into one second,
    // wherever that second begins.
    for (std::size_t i = 3; i < 20; ++i)
        EXPECT_GE(q.transport.requests[i].sentAt - q.transport.requests[i - 3].sentAt, 1.0 + 0.1) << i;
    // Guards against a queue that is needlessly slow. The spacing alone puts request 19 at least 6
    // * 1.1 = 6.6 s after request 1, so 8.1 s leaves some slack.
    EXPECT_LT(q.transport.requests[19].sentAt, 8.1);

    const auto& first = q.transport.requests[0];
    EXPECT_EQ(first.url, "http://127.0.0.1:9/v2/lookup");
    EXPECT_EQ(first.contentType, "application/x-www-form-urlencoded");
    EXPECT_TRUE(first.compressBody);
    EXPECT_EQ(first.timeout, kLookupTimeoutSeconds);
    EXPECT_EQ(first.maximumAnswerBytes, kMaximumAnswerBytes);
    const auto fields = formFields(first.body);
    // Left unencoded, the plus would be read as a space and the ampersand would end the field.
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
    // Requests are numbered in the order they were sent, from 0. Lookups served from the cache or
    // cancelled in time take no number, which the indices further down rely on.
    q.transport.answer(0, HttpResponse{200, oneMatchAnswer(), {}, false});
    q.loop.runUntilIdle();
    ASSERT_EQ(q.results.size(), 1u);
    EXPECT_EQ(q.results[0]["state"], "matched");

    // The same fingerprint again: from the cache, without a request.
    q.lookup("AQAAE");
    // A full second, so that a request, had one been made, would not merely be held back by the
    // rate limit when the count is checked.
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
    // Cancelled before the loop runs again, while the lookup is still waiting, so it costs no
    // request either.
    q.service.cancel(queued);
    q.loop.advance(2);
    EXPECT_EQ(q.service.requestsSent(), 3u) << "the refused fingerprint is asked again, the cancelled one never";
    q.transport.answer(2, HttpResponse{200, R"({"status":"ok","results":[]})", {}, false});
    q.loop.runUntilIdle();
    // The four results are the match, its copy from the cache, the refusal and the empty answer.
    // The cancelled lookup added none.
    EXPECT_EQ(q.results.size(), 4u);

    // An answer that cannot be read is not kept either: asking again asks the service.
    q.lookup("AQAAM");
    q.loop.advance(1);
    // The status is 200 and the body says "ok", so neither of them is enough to decide that an
    // answer may be cached; it must also be readable.
    q.transport.answer(3, HttpResponse{200, R"({"status":"ok","results":[{"score":"high"}]})", {}, false});
    q.loop.runUntilIdle();
    EXPECT_EQ(q.results.back()["message"], kUnreadableAnswerMessage);
    q.lookup("AQAAM");
    q.loop.advance(1);
    // Requests so far: one for AQAAE, two for AQAAR and two for AQAAM.
    EXPECT_EQ(q.service.requestsSent(), 5u);

    // Nor is one kept by an older version that kept any answer.
    for (const auto& entry : fs::directory_iterator(q.cache.path() / "lookups"))
        writeFileAtomically(entry.path(), R"({"status":"ok","results":[{"recordings":[{"id":1}]}]})");
    // This fingerprint was served from the cache earlier. With each cached file now holding an id
    // of the wrong type, the entry must count as missing and the service be asked, not the user
    // shown an error.
    q.lookup("AQAAE");
    q.loop.advance(1);
    EXPECT_EQ(q.service.requestsSent(), 6u);
}

TEST(OnlineLookupTest, FingerprintOfATrackDecodesAndCoversItsRange) {
    karvona::testing::TempDir dir;
    const double rate = 44100;
    const auto mono = melody(rate, 50, 4);
    std::vector<float> left(mono), right(mono);
    // The channels differ in level, so the file is real stereo and not one signal stored twice.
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
    // The file must be complete before it is read back below.
    writer->close();

    const AcousticFingerprint track = acousticFingerprint(file, Json{{"start", 4}, {"end", 39.6}});
    // 35.6 seconds, cut as fpcalc cuts them.
    EXPECT_EQ(track.durationSeconds, 35);
    // The same range must give the same fingerprint again, since it serves as the key of the
    // cache.
    EXPECT_EQ(acousticFingerprint(file, Json{{"start", 4}, {"end", 39.6}}).fingerprint, track.fingerprint);
    const AcousticFingerprint whole = acousticFingerprint(file, std::nullopt);
    EXPECT_EQ(whole.durationSeconds, 50);
    EXPECT_NE(whole.fingerprint, track.fingerprint);

    std::uint32_t* raw = nullptr;
    int size = 0, algorithm = -1;
    // The final 1 says that the fingerprint is in its base64 text form, the one sent to the
    // service. The library allocates the decoded items, which is why they are released with
    // chromaprint_dealloc().
    ASSERT_EQ(chromaprint_decode_fingerprint(track.fingerprint.c_str(), static_cast<int>(track.fingerprint.size()),
                                             &raw, &size, &algorithm, 1),
              1);
    // About eight items a second of audio.
    EXPECT_NEAR(size, 36 * 8, 36);
    EXPECT_EQ(algorithm, CHROMAPRINT_ALGORITHM_DEFAULT);
    chromaprint_dealloc(raw);

    // A range that starts after the end of the 50 s file holds no audio and is an error, not an
    // empty fingerprint.
    EXPECT_THROW(acousticFingerprint(file, Json{{"start", 60}}), RecorderError);
    // An end beyond the file is cut back to it: 50 - 10 = 40 s.
    EXPECT_DOUBLE_EQ(trackSeconds(Json{{"start", 10}, {"end", 80}}, 50), 40);
}

// What fpcalc, the reference tool of the service, prints for a file.
AcousticFingerprint fpcalc(const fs::path& file) {
    // A duration of -1 and an empty fingerprint remain if the tool can't be started or prints
    // nothing, and the checks on the result then fail.
    AcousticFingerprint printed{"", -1};
    FILE* pipe = ::popen(("fpcalc -length 120 '" + file.string() + "' 2>/dev/null").c_str(), "r");
    if (!pipe) return printed;
    std::string output;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    ::pclose(pipe);
    // The last line may lack a newline: find() then returns npos, which min() turns into the end
    // of the output. Stepping past `end` finishes the loop.
    for (std::size_t at = 0; at < output.size();) {
        const std::size_t end = std::min(output.find('\n', at), output.size());
        const std::string line = output.substr(at, end - at);
        // rfind() with position 0 looks at the start of the line only, so this is a prefix test.
        // The 9 here and the 12 below are the lengths of the two prefixes.
        if (line.rfind("DURATION=", 0) == 0) printed.durationSeconds = std::stoi(line.substr(9));
        if (line.rfind("FINGERPRINT=", 0) == 0) printed.fingerprint = line.substr(12);
        at = end + 1;
    }
    return printed;
}

TEST(OnlineLookupTest, FingerprintAndDurationAreThoseOfFpcalcForTheSameAudio) {
    ASSERT_EQ(std::system("command -v fpcalc >/dev/null"), 0) << "fpcalc is missing: install libchromaprint-tools";
    karvona::testing::TempDir dir;
    // A row without a range takes the whole file, and a range without an end runs to the end of
    // the file. The rows mix rates, channels and sample formats, with times that fall between two
    // frames and a range longer than the 120 s that fpcalc is told to read.
    struct Row {
        const char* name;
        int rate, channels;
        bool floatSamples;
        double seconds;
        std::optional<Json> range;
    } rows[] = {
        {"a whole 16-bit stereo file", 44100, 2, false, 40.7, std::nullopt},
        {"a range of 16-bit mono at 48 kHz", 48000, 1, false, 60, Json{{"start", 3.25}, {"end", 52.9}}},
        {"float stereo over two minutes", 44100, 2, true, 160, Json{{"start", 10.00001}, {"end", 150.8}}},
        {"float mono at 22.05 kHz to the end", 22050, 1, true, 31.99, Json{{"start", 0.5}}},
        {"409.68 seconds, which is 409", 22050, 1, false, 409.68, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto mono = melody(row.rate, row.seconds, 11);
        std::vector<float> interleaved;
        for (float v : mono)
            for (int c = 0; c < row.channels; ++c) interleaved.push_back(c ? -0.5f * v : v);
        const fs::path working = dir.path() / "working.wav", cut = dir.path() / "cut.wav";
        writeWav(working, interleaved, row.rate, row.channels, {}, row.floatSamples);
        const AcousticFingerprint ours = acousticFingerprint(working, row.range);

        // The same frames of the same file, in a file of their own.
        const double duration = static_cast<double>(mono.size()) / row.rate;
        // Works out the range in frames independently of acousticFingerprint(), so that the two
        // can be compared.
        const double start = row.range ? numberMember(*row.range, "start").value_or(0) : 0;
        const double end = row.range ? numberMember(*row.range, "end").value_or(duration) : duration;
        // Truncated, not rounded: 10.00001 s at 44,100 Hz is 441,000.441 and gives frame 441,000.
        // One frame more or less could change the fingerprint.
        const auto first = static_cast<sf_count_t>(row.rate * start);
        // The length is taken from the difference of the times and truncated once; truncating both
        // ends and subtracting could differ by a frame. The cap keeps the count within what
        // follows the first frame.
        const sf_count_t frames = std::min(static_cast<sf_count_t>(row.rate * (std::min(end, duration) - start)),
                                           static_cast<sf_count_t>(mono.size()) - first);
        SF_INFO info{};
        SNDFILE* in = sf_open(working.c_str(), SFM_READ, &info);
        ASSERT_TRUE(in);
        // Reuses the info filled in by opening the source, so the cut has the same rate, channels
        // and sample format.
        SNDFILE* out = sf_open(cut.c_str(), SFM_WRITE, &info);
        ASSERT_TRUE(out);
        sf_seek(in, first, SEEK_SET);
        std::vector<short> shorts(static_cast<std::size_t>(frames * row.channels));
        std::vector<float> floats(shorts.size());
        // Samples are copied in the type in which they are stored, so no conversion can alter them
        // and the tool sees the same values as the code under test.
        if (row.floatSamples) {
            ASSERT_EQ(sf_readf_float(in, floats.data(), frames), frames);
            sf_writef_float(out, floats.data(), frames);
        } else {
            ASSERT_EQ(sf_readf_short(in, shorts.data(), frames), frames);
            sf_writef_short(out, shorts.data(), frames);
        }
        sf_close(in);
        // Closing finishes the WAVE header, which must be right before fpcalc reads the file.
        sf_close(out);

        const AcousticFingerprint reference = fpcalc(cut);
        EXPECT_EQ(ours.durationSeconds, reference.durationSeconds);
        // Without this, two empty fingerprints would count as equal.
        EXPECT_FALSE(reference.fingerprint.empty());
        EXPECT_EQ(ours.fingerprint, reference.fingerprint);
    }
    // Each row overwrites working.wav, so the last one is left here, which makes this line depend
    // on the order of the rows. Its 409.68 s must become 409 and not be rounded to 410.
    EXPECT_EQ(acousticFingerprint(dir.path() / "working.wav", std::nullopt).durationSeconds, 409);
}

}  // namespace
}  // namespace karvona::identify_tests
