// Suggested tracks of a saved recording, analysed off the main thread, and
// the pictures the page gives tracks or asks for.

#include "common/base64.h"
#include "common/temp_files.h"
#include "support/test_pictures.h"
#include "workspace/controller_fixture.h"

namespace karvona {
namespace {

using namespace karvona::testing;

// Works on one recording, the sample unless a test puts another id in its place.
class TrackRequestsTest : public ViewControllerTest {
protected:
    void SetUp() override {
        makeController();
        // Three tones: 1-4 s, 6-9 s (dipping to -44 dB for a moment), 12-15 s.
        id = (*request("sample").value)["id"];
    }
    // Asks for suggestions and lets the analysis run.
    Reply suggest(Json extra = Json::object()) {
        extra["id"] = id;
        extra["type"] = "suggest-tracks";
        // begin does not wait, so the next check can see the request still open. The reply comes
        // once the queued analysis has run.
        auto reply = begin(extra);
        EXPECT_EQ(reply->calls, 0) << "answered before the analysis ran";
        runBackgroundJobs();
        EXPECT_EQ(reply->calls, 1);
        return *reply;
    }
    // Reduces tracks to start and end in seconds, which the tests compare exactly and in order.
    static std::vector<std::pair<double, double>> ranges(const Json& tracks) {
        std::vector<std::pair<double, double>> out;
        for (const Json& track : tracks) out.emplace_back(track["start"], track["end"]);
        return out;
    }

    std::string id;
};

using Ranges = std::vector<std::pair<double, double>>;

TEST_F(TrackRequestsTest, WithoutPlayerMarksTheRecordingSplitsAtItsSilences) {
    const Reply reply = suggest();
    ASSERT_TRUE(reply.value) << reply.error.value_or("");
    const Json& result = *reply.value;
    EXPECT_EQ(result["basis"], "silence");
    // The first second is quiet for less than the minimum.
    EXPECT_EQ(ranges(result["tracks"]), (Ranges{{0, 4}, {6, 9}, {12, 15}}));
    EXPECT_EQ(result["tracks"][1]["name"], "Track 2");
    // The silence at the end, 15 to 18 s, closes the third track and starts no fourth.
    EXPECT_EQ(result["silences"], (Json{{4, 6}, {9, 12}, {15, 18}}));
    EXPECT_EQ(result["thresholdDb"], -50);
    EXPECT_EQ(result["minimumSilence"], 1.5);

    // A higher threshold hears the dip in the second tone as silence too.
    const Reply louder = suggest(Json{{"thresholdDb", -40}, {"minimumSilence", 0.3}});
    // The dip lies below -40 dB and lasts 0.4 s, longer than 0.3, so the second tone splits at 7
    // and 7.4. The opening second is now long enough too, and the first track begins at 1 instead
    // of 0.
    EXPECT_EQ(ranges((*louder.value)["tracks"]), (Ranges{{1, 4}, {6, 7}, {7.4, 9}, {12, 15}}));
}

TEST_F(TrackRequestsTest, PlayerMarksNameTheTracksAndMoveToTheSilences) {
    // Fetched without envelopeColumns, so the document is complete when it is written back.
    Json document = *request("get", Json{{"id", id}}).value;
    document["mediaMarks"] = {
        {{"time", 0.1}, {"kind", "item"}, {"title", "Low"}, {"artist", "Tones"}},
        {{"time", 6.2}, {"kind", "item"}, {"title", "Middle"}, {"artist", "Tones"}, {"album", "Sample"}},
        {{"time", 11.5}, {"kind", "item"}, {"title", "High"}},
    };
    writeFileAtomically(libraryRoot() / (id + ".json"), document.dump());

    const Json result = *suggest().value;
    EXPECT_EQ(result["basis"], "player");
    // Marks move both ways: 0.1 goes back to 0 and 6.2 to 6, while 11.5, inside the silence from 9
    // to 12, goes on to 12.
    EXPECT_EQ(ranges(result["tracks"]), (Ranges{{0, 4}, {6, 9}, {12, 15}}));
    EXPECT_EQ(result["tracks"][1]["name"], "Middle");
    // The tags hold what the mark gave, without its time and kind.
    EXPECT_EQ(result["tracks"][1]["tags"], (Json{{"title", "Middle"}, {"artist", "Tones"}, {"album", "Sample"}}));
}

TEST_F(TrackRequestsTest, AtTheDefaultSettingsSongsASecondApartEndWhereTheirSoundDrops) {
    // A playlist recorded: 3 s songs with 1 s gaps, each marked by the
    // browser 80 ms after it began.
    request("start");
    settle();
    stream().attach(capture.content.applications.front());
    settle();
    for (int song = 0; song < 3; ++song) {
        // The gap comes before the second and third song, which puts sound at 0-3, 4-7 and 8-11 s.
        if (song > 0) deliverAudio(1, 0);
        deliverAudio(3);
    }
    const std::string made = currentId();
    request("stop");
    settle();
    // Runs the jobs queued so far, before the document is read and rewritten below.
    runBackgroundJobs();
    Json document = *request("get", Json{{"id", made}}).value;
    document["mediaMarks"] = {{{"time", 0.0}, {"kind", "item"}, {"title", "One"}},
                              {{"time", 4.08}, {"kind", "item"}, {"title", "Two"}},
                              {{"time", 8.08}, {"kind", "item"}, {"title", "Three"}}};
    writeFileAtomically(libraryRoot() / (made + ".json"), document.dump());

    // suggest() asks for this id, so it now analyses the new recording instead of the sample.
    id = made;
    const Json result = *suggest().value;
    EXPECT_EQ(result["minimumSilence"], 1.5);
    // The gaps of 1 s are below the minimum of 1.5 s, so length alone would not split here. The
    // marks lead to them: 4.08 moves back to 4, and the song before ends at 3, where its sound
    // does.
    EXPECT_EQ(ranges(result["tracks"]), (Ranges{{0, 3}, {4, 7}, {8, 11}}));
    // The page is told of silences of the minimum's length only.
    EXPECT_EQ(result["silences"], Json::array());
}

TEST_F(TrackRequestsTest, RefusesSettingsOutOfRangeAndARecordingStillBeingMade) {
    // Each value lies outside one end of its range: -10 above -20, -95 below -90, 0.1 below 0.2
    // and 31 above 30.
    for (const Json& extra : {Json{{"thresholdDb", -10}}, Json{{"thresholdDb", -95}}, Json{{"minimumSilence", 0.1}},
                              Json{{"minimumSilence", 31}}}) {
        Json body = extra;
        body["id"] = id;
        EXPECT_EQ(request("suggest-tracks", body).error,
                  "Choose a silence level from \u221290 to \u221220 dB and a length from 0.2 to 30 seconds.")
            << extra;
    }
    EXPECT_EQ(request("suggest-tracks", Json{{"id", "abc"}}).error, "Invalid recording.");
    request("start");
    settle();
    // The id belongs to a real recording, so this refusal comes from its state.
    EXPECT_EQ(request("suggest-tracks", Json{{"id", currentId()}}).error, "Wait until this recording is saved.");
}

TEST_F(TrackRequestsTest, ADroppedPictureBecomesTheTracksAndThePageCanShowIt) {
    const Reply set = request("set-track-art", Json{{"id", id}, {"anchor", 6}, {"base64", base64Encode(smallPNG())}});
    ASSERT_TRUE(set.value) << set.error.value_or("");
    // The anchor 6 comes back as a key with six decimals, and its value is the name of a file in
    // the recording's .art folder.
    const std::string name = (*set.value)["trackArt"]["6.000000"];
    EXPECT_EQ(readWholeFile(libraryRoot() / (id + ".art") / name), smallPNG());
    EXPECT_EQ(request("artwork", Json{{"id", id}, {"name", name}}).value,
              (Json{{"mime", "image/png"}, {"base64", base64Encode(smallPNG())}}));

    for (const std::string& bytes : {std::string("GIF89a..."), std::string()}) {
        if (bytes.empty()) continue;
        // This is well-formed base64, but the bytes are neither PNG nor JPEG.
        EXPECT_EQ(request("set-track-art", Json{{"id", id}, {"anchor", 6}, {"base64", base64Encode(bytes)}}).error,
                  "Choose a PNG or JPEG picture of at most 10 MB.");
    }
    EXPECT_EQ(request("set-track-art", Json{{"id", id}, {"anchor", 6}, {"base64", "not base64!"}}).error,
              "Choose a PNG or JPEG picture of at most 10 MB.");
    // The picture is acceptable, but without an anchor it belongs to no track.
    EXPECT_EQ(request("set-track-art", Json{{"id", id}, {"base64", base64Encode(smallPNG())}}).error, "Invalid track.");
    // The path leads to a file that exists, the recording's own document, so the refusal does not
    // depend on the file being absent.
    EXPECT_EQ(request("artwork", Json{{"id", id}, {"name", "../" + id + ".json"}}).error,
              "This picture is no longer in the library.");

    // Taken away again; the file stays for the Trash.
    const Reply removed = request("set-track-art", Json{{"id", id}, {"anchor", 6}});
    EXPECT_EQ((*removed.value)["trackArt"], Json::object());
    EXPECT_TRUE(fs::exists(libraryRoot() / (id + ".art") / name));

    // An update names pictures only in the artwork folder's form.
    const Reply updated = request(
        "update", Json{{"id", id}, {"session", {{"trackArt", {{"1", name}, {"2", "../../x.png"}, {"x", name}}}}}});
    // One of three entries remains: "1" becomes "1.000000", "2" names a path outside the folder,
    // and "x" is no number. The name is still accepted after the removal, as its file was kept.
    EXPECT_EQ((*updated.value)["trackArt"], (Json{{"1.000000", name}}));
}

}  // namespace
}  // namespace karvona
