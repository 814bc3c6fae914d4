/*
 * Checks identification through the online lookup service, from the request to the HTTP call and
 * back, with a fake transport in place of the network. A lookup needs consent and an application
 * key; with both, a background job fingerprints the track and the request goes to the transport,
 * where the test answers it. Tracks that the online lookup can't settle go on to the recognition
 * service for the music folder, and the reply says why. The sample is replaced by longer sound
 * where a track must be long enough, and this has to happen before the identification begins.
 */
#include <chromaprint.h>

#include "audio/audio_file.h"
#include "support/fake_http_transport.h"
#include "workspace/controller_fixture.h"

namespace karvona {
namespace {

using namespace karvona::testing;

// Its last four characters are the ones the settings show as a hint.
constexpr const char* kKey = "k3yAbcdefWXYZ";

class OnlineIdentificationTest : public ViewControllerTest {
protected:
    // Builds the controller by hand instead of with the fixture's helper, because the lookup
    // service must be in the environment before the controller is made.
    void SetUp() override {
        auto env = environment();
        env.onlineLookup = &lookups;
        controller = std::make_unique<ViewController>(std::move(env));
        controller->loadView();
        id = (*request("sample").value)["id"];
    }
    // Stores consent and key together, since a lookup is held back if either is missing.
    void allow() {
        ASSERT_TRUE(request("set-identification-settings", Json{{"consent", "allowed"}, {"clientKey", kKey}}).value);
    }
    // The sample's working audio replaced by `seconds` of music-like sound.
    void lengthen(double seconds) {
        // Four notes a second, each decaying from full level to about 0.47 of it. The step of 7
        // modulo 13 visits 13 pitches between 220 and 664 Hz before repeating: note 0 is 220 Hz,
        // note 1 is 479 Hz and note 2 is 257 Hz. The changing pitches give the fingerprint
        // something to work on, and the peak of 0.3 can't clip.
        const double rate = 48000;
        std::vector<float> left(static_cast<std::size_t>(rate * seconds)), right;
        for (std::size_t i = 0; i < left.size(); ++i) {
            const double t = i / rate, note = std::floor(t * 4);
            left[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (220 + 37 * std::fmod(note * 7, 13)) * t) *
                                         std::exp(-3 * std::fmod(t, 0.25)));
        }
        right = left;
        AudioFileSettings settings;
        settings.sampleRate = rate;
        settings.channels = 2;
        settings.bitDepth = 16;
        settings.isFloat = false;
        settings.isBigEndian = false;
        // Writes under the recording's own name, so later requests with the same id read this
        // sound. The buffer is built from pointers into both vectors, which therefore have to
        // outlive the write.
        auto writer = AudioFileWriter::open(libraryRoot() / (id + ".caf"), settings);
        writer->write(PCMBuffer::wrapping(AudioFormat::standard(rate, 2), {left.data(), right.data()},
                                          static_cast<std::uint32_t>(left.size())));
        writer->close();
    }
    // The default request id is the same on each call, so a test that starts a further
    // identification passes its own id unless the earlier one has ended.
    std::shared_ptr<Reply> identify(Json track, std::string requestId = "00000000-0000-4000-8000-000000000001") {
        return begin("identify-online", Json{{"id", id}, {"track", std::move(track)}, {"requestId", requestId}});
    }

    // Declared before the lookup service, which takes a reference to it when it is constructed.
    FakeHttpTransport transport{loop};
    OnlineLookupService lookups{loop, transport, dir.path() / "cache"};
    std::string id;
};

TEST_F(OnlineIdentificationTest, NothingIsSentWithoutConsentAndAKey) {
    // Long enough for a lookup, so the refusals below are due to the settings and not to the
    // length.
    lengthen(45);
    auto unasked = identify(Json{{"start", 0}, {"end", 45}});
    ASSERT_TRUE(unasked->value);
    EXPECT_EQ((*unasked->value)["state"], "needs-consent");

    // A stored key doesn't help without consent: declined gives the same state as never having
    // been asked.
    request("set-identification-settings", Json{{"consent", "declined"}, {"clientKey", kKey}});
    EXPECT_EQ((*identify(Json{{"start", 0}, {"end", 45}})->value)["state"], "needs-consent");

    // A key of blanks is accepted by the settings but counts as no key.
    request("set-identification-settings", Json{{"consent", "allowed"}, {"clientKey", "  "}});
    auto keyless = identify(Json{{"start", 0}, {"end", 45}});
    EXPECT_EQ((*keyless->value)["state"], "needs-key");
    EXPECT_NE((*keyless->value)["message"].get<std::string>().find("https://acoustid.org/new-application"),
              std::string::npos);
    // Jobs and two more seconds give a lookup that was wrongly queued the chance to show up in the
    // transport.
    runBackgroundJobs();
    tick(2);
    EXPECT_TRUE(transport.requests.empty());
    EXPECT_EQ((*storage().value)["canClear"], true);
}

TEST_F(OnlineIdentificationTest, SettingsAreCheckedWholeAndTheKeyNeverComesBack) {
    const auto stored =
        request("set-identification-settings",
                Json{{"consent", "allowed"}, {"clientKey", kKey}, {"serviceURL", "http://127.0.0.1:8123/"}});
    ASSERT_TRUE(stored.value) << stored.error.value_or("");
    const Json& settings = (*stored.value)["settings"];
    EXPECT_EQ(settings["consent"], "allowed");
    // The page learns that a key is set and sees its last four characters, while the store keeps
    // the whole key.
    EXPECT_EQ(settings["clientKey"], (Json{{"set", true}, {"hint", "…WXYZ"}}));
    EXPECT_EQ(settings["serviceURL"], "http://127.0.0.1:8123/");
    EXPECT_EQ(stored.value->dump().find(kKey), std::string::npos);
    EXPECT_EQ(store.strings[kIdentificationClientKeyKey], kKey);

    // Two of these bodies pair a wrong value with a good one, such as a new key beside an unknown
    // consent. The good value must not be stored either, which the checks after the loop show.
    struct Refusal {
        Json body;
        const char* error;
    } refusals[] = {
        {Json{{"consent", "maybe"}, {"clientKey", "other"}}, "Unsupported identification consent."},
        {Json{{"clientKey", "has space"}}, "An application key holds letters, digits and punctuation only."},
        {Json{{"serviceURL", "http://lookup.example.org"}, {"consent", "declined"}},
         "The lookup service address must start with https:// (http:// only for this computer)."},
        {Json{{"serviceURL", "ftp://127.0.0.1"}},
         "The lookup service address must start with https:// (http:// only for this computer)."},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.body.dump());
        EXPECT_EQ(request("set-identification-settings", refusal.body).error, refusal.error);
    }
    EXPECT_EQ(store.strings[kIdentificationClientKeyKey], kKey);
    // 1 is the stored form of the consent given at the start, so the refused change to declined
    // left no trace.
    EXPECT_EQ(store.integers[kIdentificationConsentKey], 1);
    // An empty address is the public service again.
    const auto reset = request("set-identification-settings", Json{{"serviceURL", ""}});
    EXPECT_EQ((*reset.value)["settings"]["serviceURL"], kDefaultIdentificationServiceURL);
}

TEST_F(OnlineIdentificationTest, AWholeTrackIsLookedUpAndItsRecordingsAreSuggested) {
    lengthen(50);
    allow();
    // The address has a path and a trailing slash; the lookup path is added after it without
    // doubling the slash.
    request("set-identification-settings", Json{{"serviceURL", "http://127.0.0.1:8123/mirror/"}});
    // The track lasts 45.4 seconds and is sent as 45, a whole number.
    auto reply = identify(Json{{"start", 2}, {"end", 47.4}});
    runBackgroundJobs();
    ASSERT_EQ(transport.requests.size(), 1u);
    EXPECT_EQ(transport.requests[0].url, "http://127.0.0.1:8123/mirror/v2/lookup");
    const auto fields = formFields(transport.requests[0].body);
    EXPECT_EQ(fields.at("client"), kKey);
    EXPECT_EQ(fields.at("duration"), "45");
    std::uint32_t* raw = nullptr;
    int size = 0, algorithm = 0;
    const std::string& fingerprint = fields.at("fingerprint");
    // The last argument tells Chromaprint that the text is base64, and a result of 1 means it was
    // decoded.
    ASSERT_EQ(chromaprint_decode_fingerprint(fingerprint.c_str(), static_cast<int>(fingerprint.size()), &raw, &size,
                                             &algorithm, 1),
              1);
    // Chromaprint's usual rate is about eight values a second, so 45 seconds give roughly 350.
    // More than 300 shows that the fingerprint covers nearly the whole track and not just its
    // beginning.
    EXPECT_GT(size, 300);
    // The decoded values were allocated by Chromaprint and have to be released by it.
    chromaprint_dealloc(raw);
    EXPECT_EQ((*storage().value)["canClear"], false);

    // The song in the answer is about as long as the track, 46 against 45 seconds, so it counts as
    // a match.
    transport.answer(0, HttpResponse{200, oneMatchAnswer(46), {}, false});
    settle();
    ASSERT_TRUE(reply->value) << reply->error.value_or("");
    EXPECT_EQ((*reply->value)["state"], "matched");
    EXPECT_EQ((*reply->value)["source"], "online");
    EXPECT_EQ((*reply->value)["suggestions"][0]["title"], "Lighthouse");
    EXPECT_EQ((*reply->value)["suggestions"][0]["recordingId"], "cd2e7c47-16f5-46c6-a37c-a1eb7bf599ff");
    EXPECT_EQ((*reply->value)["suggestions"][0]["musicBrainzURL"],
              "https://musicbrainz.org/recording/cd2e7c47-16f5-46c6-a37c-a1eb7bf599ff");
    EXPECT_EQ((*storage().value)["canClear"], true);
}

TEST_F(OnlineIdentificationTest, ShortTracksAndFragmentsGetTheMusicFolderAndSayWhy) {
    allow();
    auto shortTrack = identify(Json{{"start", 0}, {"end", 18}});
    // The first run finds the track too short to fingerprint; the second makes the signature,
    // after which the recognition service has a query waiting.
    runBackgroundJobs();  // no fingerprint: the signature for the music folder
    runBackgroundJobs();
    EXPECT_TRUE(transport.requests.empty());
    ASSERT_EQ(recognition.waiting.size(), 1u);
    recognition.answer(std::nullopt);
    settle();
    ASSERT_TRUE(shortTrack->value) << shortTrack->error.value_or("");
    // The state comes from the music folder, and the reason for the missing lookup travels beside
    // it.
    EXPECT_EQ((*shortTrack->value)["state"], "no-match");
    EXPECT_EQ((*shortTrack->value)["onlineMessage"],
              "Online lookup was not tried: it needs a whole song of at least 30 seconds, and this track is 18 "
              "seconds long.");

    lengthen(60);
    auto fragment = identify(Json{{"start", 10}, {"end", 50}}, "00000000-0000-4000-8000-000000000002");
    runBackgroundJobs();
    ASSERT_EQ(transport.requests.size(), 1u);
    // The 240 here is far from the 40 seconds of the track, so the match is taken as a fragment
    // and the music folder is asked as well.
    transport.answer(0, HttpResponse{200, oneMatchAnswer(240), {}, false});
    settle();
    runBackgroundJobs();
    ASSERT_EQ(recognition.waiting.size(), 1u);
    recognition.answer(std::nullopt);
    settle();
    ASSERT_TRUE(fragment->value) << fragment->error.value_or("");
    EXPECT_NE((*fragment->value)["onlineMessage"].get<std::string>().find("fragment of a longer song"),
              std::string::npos);
}

TEST_F(OnlineIdentificationTest, ErrorsChangeNothingAndACancelEndsTheWait) {
    lengthen(40);
    allow();
    auto refused = identify(Json{{"start", 0}, {"end", 40}});
    runBackgroundJobs();
    // An HTTP error ends the identification without a query to the music folder.
    transport.answer(0, HttpResponse{429, "", {}, false});
    settle();
    ASSERT_TRUE(refused->value);
    EXPECT_EQ(*refused->value,
              couldNotIdentify("the lookup service has too many requests just now; try again in a minute"));

    const std::string second = "00000000-0000-4000-8000-000000000003";
    auto cancelled = identify(Json{{"start", 0}, {"end", 40}}, second);
    runBackgroundJobs();
    // The same range is sent again after the failed lookup, with a second on the clock before the
    // request is expected.
    tick(1);
    ASSERT_EQ(transport.requests.size(), 2u);
    request("cancel-identification", Json{{"requestId", second}});
    settle();
    ASSERT_TRUE(cancelled->value);
    EXPECT_EQ((*cancelled->value)["state"], "cancelled");
    // The cancel reaches the HTTP request itself, not just the reply.
    EXPECT_TRUE(transport.requests[1].cancelled);
    EXPECT_EQ((*storage().value)["canClear"], true);

    // Revoking the consent ends the lookups in flight and holds back those
    // still waiting for their turn.
    auto sent = identify(Json{{"start", 0}, {"end", 40}}, "00000000-0000-4000-8000-000000000004");
    // Two lookups start together but only one is sent, so the count rises from two to three while
    // this one waits.
    auto queued = identify(Json{{"start", 0}, {"end", 39}}, "00000000-0000-4000-8000-000000000005");
    runBackgroundJobs();
    ASSERT_EQ(transport.requests.size(), 3u);
    request("set-identification-settings", Json{{"consent", "declined"}});
    settle();
    for (const auto& reply : {sent, queued}) {
        ASSERT_TRUE(reply->value);
        EXPECT_EQ((*reply->value)["state"], "cancelled");
    }
    // Time enough for the waiting lookup to have had its turn; the count must stay at three.
    tick(2);
    EXPECT_EQ(transport.requests.size(), 3u);
    EXPECT_TRUE(transport.requests[2].cancelled);
}

}  // namespace
}  // namespace karvona
