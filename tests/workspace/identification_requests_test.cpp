/*
 * Checks how the controller answers requests to identify a track by the recognition service, to
 * cancel such a request and to open an identification link. Each test starts from a sample
 * recording. An identification first needs a signature, made when the background jobs run, and
 * then waits for the fake service, so a test moves it on by running jobs, answering, or advancing
 * the clock. The shared reply counts its calls, which shows whether a request is still pending and
 * that it ends once.
 */
#include "workspace/controller_fixture.h"

namespace karvona {
namespace {

using namespace karvona::testing;

constexpr const char* kInvalid = "Invalid or busy identification request.";
constexpr const char* kBadLink = "Unsupported identification link.";

// The prefix has 24 characters and the padded number 12, so with the terminator the buffer needs
// 37. For example, 9 ends in 000000000009.
std::string requestIdNumber(int n) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    return id;
}

class IdentificationRequestsTest : public ViewControllerTest {
protected:
    void SetUp() override {
        makeController();
        id = (*request("sample").value)["id"];
    }
    // Fills in only what the caller left out, so a test can override the recording or the track.
    // No request id is added, and the reply may still be pending on return.
    std::shared_ptr<Reply> identify(Json extra = Json::object()) {
        extra["type"] = "identify";
        if (!extra.contains("id")) extra["id"] = id;
        if (!extra.contains("track")) extra["track"] = Json{{"start", 1}, {"end", 5}};
        return begin(std::move(extra));
    }

    std::string id;
};

TEST_F(IdentificationRequestsTest, AMatchFoundByTheServiceIsTheReply) {
    auto reply = identify();
    // Storage can't be cleared from the moment the request is accepted, before its signature
    // exists.
    EXPECT_EQ((*storage().value)["canClear"], false);
    runBackgroundJobs();
    ASSERT_EQ(recognition.waiting.size(), 1u);
    MediaItem item;
    item.title = "Three little sounds";
    item.artist = "Karvona";
    recognition.answer(RecognitionMatch{{item}});
    settle();
    ASSERT_EQ(reply->calls, 1);
    ASSERT_TRUE(reply->value) << reply->error.value_or("");
    EXPECT_EQ((*reply->value)["state"], "matched");
    EXPECT_EQ((*storage().value)["canClear"], true);
}

TEST_F(IdentificationRequestsTest, RequestChecksInOrder) {
    // Both ids are wrong here, and the error names the recording, so that check comes before the
    // one on the request id.
    EXPECT_EQ(identify(Json{{"id", "abc"}, {"requestId", "not-a-uuid"}})->error, "Invalid recording.");
    EXPECT_EQ(identify(Json{{"requestId", "not-a-uuid"}})->error, kInvalid);
    // From 1 to 2 is one second of audio, below the three that are needed.
    auto tooShort = identify(Json{{"track", {{"start", 1}, {"end", 2}}}});
    runBackgroundJobs();
    EXPECT_EQ(tooShort->error, "Choose at least three seconds of audio to identify.");
    EXPECT_EQ((*storage().value)["canClear"], true);  // its entry is gone

    recognition.available = false;
    // The answer is there without a background job having run, and as a state rather than an
    // error.
    auto unavailable = identify(Json{{"id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}});
    ASSERT_TRUE(unavailable->value);
    EXPECT_EQ((*unavailable->value)["state"], "unavailable");
}

TEST_F(IdentificationRequestsTest, RequestIdsAreUniqueAndAtMostEightAreInFlight) {
    std::vector<std::shared_ptr<Reply>> replies;
    for (int i = 1; i <= 8; ++i) replies.push_back(identify(Json{{"requestId", requestIdNumber(i)}}));
    EXPECT_EQ(identify(Json{{"requestId", requestIdNumber(1)}})->error, kInvalid);
    EXPECT_EQ(identify(Json{{"requestId", requestIdNumber(9)}})->error, kInvalid);
    EXPECT_EQ(identify()->error, kInvalid);  // a fresh id, but no room

    // One answer ends the first request and leaves seven in flight, so number 9, refused above,
    // now fits.
    runBackgroundJobs();
    recognition.answer(std::nullopt);
    settle();
    EXPECT_EQ((*replies[0]->value)["state"], "no-match") << *replies[0]->value;
    auto ninth = identify(Json{{"requestId", requestIdNumber(9)}});
    EXPECT_EQ(ninth->calls, 0);  // accepted, waiting for its signature
}

TEST_F(IdentificationRequestsTest, CancellationDuringSignatureAndWhileWaiting) {
    const std::string first = requestIdNumber(1), second = requestIdNumber(2);
    auto duringSignature = identify(Json{{"requestId", first}});
    // The cancel is acknowledged at once, while the identification itself replies when its
    // background job runs.
    EXPECT_EQ(request("cancel-identification", Json{{"requestId", first}}).value, Json::parse(R"({"ok":true})"));
    runBackgroundJobs();
    ASSERT_TRUE(duringSignature->value);
    EXPECT_EQ(*duringSignature->value, Json::parse(R"({"state":"cancelled"})"));

    // This time the signature is finished before the cancel, so the request is already waiting for
    // the service, and the reply carries a message too.
    auto waiting = identify(Json{{"requestId", second}});
    runBackgroundJobs();
    request("cancel-identification", Json{{"requestId", second}});
    settle();
    ASSERT_TRUE(waiting->value);
    EXPECT_EQ(
        *waiting->value,
        Json::parse(R"({"state":"cancelled","message":"Identification cancelled. Your information is unchanged."})"));
    // A late answer of the service changes nothing.
    recognition.answer(std::nullopt);
    settle();
    EXPECT_EQ(waiting->calls, 1);

    // Cancelling an unknown id, or giving none, still succeeds, so a cancel that comes too late
    // does no harm.
    EXPECT_EQ(request("cancel-identification", Json{{"requestId", "unknown"}}).value, Json::parse(R"({"ok":true})"));
    EXPECT_EQ(request("cancel-identification").value, Json::parse(R"({"ok":true})"));
}

TEST_F(IdentificationRequestsTest, TheTimeLimitEndsAWaitingMatch) {
    auto reply = identify();
    runBackgroundJobs();
    // The two steps add up to 20.1 seconds, which puts the limit between 19.9 and 20.1.
    loop.advance(19.9);
    EXPECT_EQ(reply->calls, 0);
    loop.advance(0.2);
    ASSERT_TRUE(reply->value);
    EXPECT_EQ((*reply->value)["message"], "Identification timed out. Your tags are unchanged; you can still export.");
}

TEST_F(IdentificationRequestsTest, BusySessionsAndExportsComeFirst) {
    saveDialog.pending = nullptr;
    // The export stays open because its save dialog has no answer yet, and that keeps the session
    // busy.
    begin(Json{{"type", "export"}, {"id", id}});
    EXPECT_EQ(identify()->error, "Finish recording or exporting before identifying a track.");
    saveDialog.answer(std::nullopt);
}

TEST_F(IdentificationRequestsTest, OnlyHTTPSLinksOfTheThreeHostsOpen) {
    struct Case {
        const char* url;
        bool opens;
    } cases[] = {
        {"https://musicbrainz.org/search?query=x&type=recording", true},
        {"https://www.musicbrainz.org/recording/1", true},
        {"https://beta.musicbrainz.org/", true},
        {"http://musicbrainz.org/", false},
        {"https://other.musicbrainz.org/", false},
        {"https://musicbrainz.org.example.com/", false},
        {"https://evil.example/?musicbrainz.org", false},
        {"javascript:alert(1)", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        Reply reply = request("open-identification-link", Json{{"url", c.url}});
        if (c.opens)
            EXPECT_EQ(reply.value, Json::parse(R"({"ok":true})")) << c.url;
        else
            EXPECT_EQ(reply.error, kBadLink) << c.url;
    }
    // A missing address and one that isn't a string get the same refusal as a wrong link.
    EXPECT_EQ(request("open-identification-link").error, kBadLink);
    EXPECT_EQ(request("open-identification-link", Json{{"url", 7}}).error, kBadLink);
    // Exactly the three accepted links reached the desktop; no refused one did.
    EXPECT_EQ(desktop.openedURIs.size(), 3u);
}

}  // namespace
}  // namespace karvona
