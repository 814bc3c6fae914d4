// "export-all": the folder dialog, the question about files already there
// (asked once, answered with a token), the running export seen through
// "export-status", its cancel and its summary, and the desktop's notice.

#include "common/temp_files.h"
#include "support/fake_desktop.h"
#include "workspace/controller_fixture.h"

namespace karvona {
namespace {

using namespace karvona::testing;

// Builds the controller by hand instead of through a helper, so that the fake notifier is in place
// before loading. Tests then drive an export in steps: begin() sends the request,
// folderDialog.answer() ends the choosing, and runBackgroundJobs() does the writing. Between those
// steps a test can look at the state in the middle.
class ExportAllRequestsTest : public ViewControllerTest {
protected:
    void SetUp() override {
        // The environment is moved into the controller, so the notifier has to be set on it first.
        ViewControllerEnvironment env = environment();
        env.notifier = &notifier;
        controller = std::make_unique<ViewController>(std::move(env));
        controller->loadView();
        runBackgroundJobs();
        id = (*request("sample").value)["id"];
        // The folder must exist before a test runs, because files() iterates it with the form of
        // directory_iterator that throws on a folder that is not there.
        fs::create_directories(folder);
    }
    // A complete request that would be accepted, with the keys of extra laid over it. The merge
    // replaces whole top-level values: an extra "tracks" takes the place of the three tracks
    // rather than adding to them.
    Json body(Json extra = Json::object()) const {
        Json tracks = Json::array();
        const char* names[] = {"Low", "Middle", "High"};
        // The ranges come out as 1 to 4, 6 to 9 and 11 to 14 seconds, each anchored at its own
        // start; for i = 2 the start is 1 + 5 * 2 = 11.
        for (int i = 0; i < 3; ++i)
            tracks.push_back({{"anchor", 1 + 5 * i}, {"start", 1 + 5 * i}, {"end", 4 + 5 * i}, {"name", names[i]}});
        Json json{{"id", id}, {"format", "mp3"}, {"bitrate", 128}, {"tracks", tracks}};
        json.update(extra);
        return json;
    }
    // Sorted because a directory is listed in no fixed order, while the tests compare whole lists.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string id;
    fs::path folder = dir.path() / "Music";
    FakeNotifier notifier;
};

TEST_F(ExportAllRequestsTest, ExportsIntoTheChosenFolderAndRepliesWithTheSummary) {
    auto reply = begin("export-all", body());
    ASSERT_TRUE(folderDialog.pending);
    EXPECT_EQ(folderDialog.titles, std::vector<std::string>{"Export all tracks"});
    EXPECT_FALSE(controller->exportRunning()) << "nothing runs while the user chooses";
    folderDialog.answer(folder);
    // The export counts as running as soon as the folder is chosen, before a background job has
    // run. That is why the status below still shows a track as waiting with a fraction of 0.
    EXPECT_TRUE(controller->exportRunning());
    EXPECT_EQ((*request("status").value)["exporting"], true);
    const Json status = *request("export-status").value;
    EXPECT_EQ(status["active"], true);
    ASSERT_EQ(status["tracks"].size(), 3u);
    EXPECT_EQ(status["tracks"][0],
              (Json{{"name", "Low"}, {"file", "01 - Low.mp3"}, {"state", "waiting"}, {"fraction", 0.0}}));
    // The second request is refused at once and must not disturb the first, whose reply is still
    // open.
    EXPECT_EQ(request("export-all", body()).error, "Finish the current recording or export first.");

    runBackgroundJobs();
    // Checking the count as well as the value catches a reply that is sent twice.
    ASSERT_EQ(reply->calls, 1);
    ASSERT_TRUE(reply->value) << reply->error.value_or("");
    const Json& summary = *reply->value;
    EXPECT_EQ(summary["exported"], 3);
    EXPECT_EQ(summary["cancelled"], false);
    EXPECT_EQ(summary["folder"], folder.string());
    EXPECT_EQ(files(), (std::vector<std::string>{"01 - Low.mp3", "02 - Middle.mp3", "03 - High.mp3"}));
    EXPECT_FALSE(controller->exportRunning());
    // The whole object is compared, so no track list may linger once the export is over.
    EXPECT_EQ(request("export-status").value, (Json{{"active", false}}));
    ASSERT_EQ(notifier.sent.size(), 1u);
    EXPECT_EQ(notifier.sent[0].title, "Export finished");
    EXPECT_EQ(notifier.sent[0].recordingId, id);
}

// Sends three requests and compares the start folders the dialog was given: none at first, then
// the folder of the finished export, then none again once it has been deleted.
TEST_F(ExportAllRequestsTest, TheChooserOpensWhereTheLastExportWentWhileThatFolderIsThere) {
    auto first = begin("export-all", body());
    folderDialog.answer(folder);
    runBackgroundJobs();
    ASSERT_TRUE(first->value) << first->error.value_or("");
    auto second = begin("export-all", body({{"pattern", "again <title>"}}));
    folderDialog.answer(std::nullopt);
    // Removing the folder between the second and third request is what makes the remembered place
    // unusable; files() cannot be called after this.
    fs::remove_all(folder);
    auto third = begin("export-all", body());
    folderDialog.answer(std::nullopt);
    // No folder yet, or a folder gone: the chooser's own start, the Music folder.
    EXPECT_EQ(folderDialog.startFolders, (std::vector<std::optional<fs::path>>{std::nullopt, folder, std::nullopt}));
}

TEST_F(ExportAllRequestsTest, FilesAlreadyThereAreAskedAboutOnceBeforeAnythingIsWritten) {
    // The content differs from anything an export writes, so reading it back later shows whether
    // the file was touched.
    writeTextFile(folder / "02 - Middle.mp3", "mine");
    // A pattern of blanks counts as none: the names still come out in the default form, such as
    // "02 - Middle.mp3".
    auto reply = begin("export-all", body({{"pattern", "  "}}));
    folderDialog.answer(folder);
    // The question arrives as the value of the first reply, right after the folder is chosen and
    // without a background job.
    ASSERT_TRUE(reply->value);
    const Json question = *reply->value;
    EXPECT_EQ(question["state"], "collisions");
    EXPECT_EQ(question["existing"], Json{"02 - Middle.mp3"});
    EXPECT_EQ(question["files"].size(), 3u);
    EXPECT_FALSE(controller->exportRequestActive()) << "the question holds nothing up";
    EXPECT_EQ(files(), std::vector<std::string>{"02 - Middle.mp3"});

    // An answer carries just the token and the choice. The recording, tracks and format come from
    // the request that raised the question.
    EXPECT_EQ(request("export-all", Json{{"token", "other"}, {"collision", "skip"}}).error,
              "This choice has expired. Export the tracks again.");
    // A wrong token leaves the right one open.
    auto answer = begin("export-all", Json{{"token", question["token"]}, {"collision", "skip"}});
    runBackgroundJobs();
    ASSERT_TRUE(answer->value) << answer->error.value_or("");
    // Skipped and exported add up to the three tracks: one name was taken, two were free.
    EXPECT_EQ((*answer->value)["skipped"], 1);
    EXPECT_EQ((*answer->value)["exported"], 2);
    EXPECT_EQ(readWholeFile(folder / "02 - Middle.mp3"), "mine");
    // Used up.
    EXPECT_EQ(request("export-all", Json{{"token", question["token"]}, {"collision", "replace"}}).error,
              "This choice has expired. Export the tracks again.");
}

TEST_F(ExportAllRequestsTest, ACancelBeforeTheFirstTrackWritesNothingAndSaysSo) {
    auto reply = begin("export-all", body());
    folderDialog.answer(folder);
    // The cancel falls between the folder's choice and the first background job, so the export is
    // running but has not begun a track.
    EXPECT_EQ(request("cancel-export").value, (Json{{"ok", true}}));
    runBackgroundJobs();
    // Here a cancelled export still replies with a summary, not an error; only dismissing the
    // dialog gives the "cancelled" error.
    ASSERT_TRUE(reply->value);
    EXPECT_EQ((*reply->value)["cancelled"], true);
    EXPECT_EQ((*reply->value)["exported"], 0);
    EXPECT_EQ(files(), std::vector<std::string>{});
    EXPECT_TRUE(notifier.sent.empty()) << "a cancel the user chose is no news";
}

TEST_F(ExportAllRequestsTest, RefusesWhatCannotBeExportedAndTellsADismissedDialog) {
    // Each case spoils one part of a body that is otherwise accepted, so the error can come from
    // that part alone.
    const struct Case {
        Json extra;
        const char* error;
    } cases[] = {
        {{{"format", "aiff"}}, "Unsupported export format."},
        {{{"format", "opus"}, {"bitrate", 320}}, "Unsupported Opus bitrate."},
        {{{"tracks", Json::array()}}, "Mark the tracks to export first."},
        {{{"tracks", {{{"name", "no range"}}}}}, "Mark the tracks to export first."},
        {{{"id", "abc"}}, "Invalid recording."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(request("export-all", body(c.extra)).error, c.error) << c.extra;
        // A refusal that left the request active would make the next case fail with the busy
        // message instead of its own.
        EXPECT_FALSE(controller->exportRequestActive());
    }
    auto reply = begin("export-all", body());
    folderDialog.answer(std::nullopt);
    EXPECT_EQ(reply->error, "Export cancelled. Your recording is still in the library.");
    // The code lets a caller tell a dismissed dialog from a failure without reading the message.
    EXPECT_EQ(reply->code, "cancelled");
    EXPECT_FALSE(controller->exportRequestActive());
}

}  // namespace
}  // namespace karvona
