/*
 * Drives the export of one recording, and its preview, through the controller's requests, with a
 * fake save dialog and background jobs that run when the test says so. A request is checked first,
 * then an export waits for the dialog, and after the answer it is running until
 * runBackgroundJobs() finishes it and the reply arrives. A preview skips the dialog and goes
 * straight to the background. The tests stop between these steps to look at the status, refuse
 * competing requests, cancel or quit. One request at a time may be active, so each test ends what
 * it began before beginning another.
 */
#include "common/temp_files.h"
#include "workspace/controller_fixture.h"

namespace karvona {
namespace {

using namespace karvona::testing;

// The same message answers an export and a preview, and applies from the moment a dialog is open,
// not just while rendering.
constexpr const char* kBusy = "Finish the current recording or export first.";

class ExportRequestsTest : public ViewControllerTest {
protected:
    void SetUp() override {
        makeController();
        id = (*request("sample").value)["id"];
    }
    // Looks directly in the test's folder, not below it, for names that begin with "preview-";
    // rfind with position 0 can match at the start only.
    std::vector<std::string> previewFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().rfind("preview-", 0) == 0) names.push_back(entry.path().string());
        return names;
    }

    std::string id;
};

TEST_F(ExportRequestsTest, RequestLevelChecksRefuseAndLeaveNothingRequested) {
    struct Case {
        const char* type;
        Json extra;
        // Null marks a request that passes the checks; its proof is that the save dialog opens.
        const char* error;
    } cases[] = {
        {"export", Json{{"format", "aiff"}}, "Unsupported export format."},
        {"export", Json{{"format", "wav"}, {"bitrate", 100}}, "Unsupported export format."},
        {"export", Json{{"format", "mp3"}, {"bitrate", "128"}}, nullptr},  // a string reads as 128
        {"preview", Json{{"format", "ogg"}}, "Unsupported export format."},
        {"export", Json{{"format", "mp3"}, {"bitrate", 192}}, "Unsupported MP3 bitrate."},
        {"export", Json{{"format", "m4a"}, {"bitrate", 320}}, "Unsupported AAC bitrate."},
        {"export", Json{{"format", "opus"}, {"bitrate", 320}}, "Unsupported Opus bitrate."},
        {"export", Json{{"format", "flac"}, {"bitrate", 320}}, nullptr},  // lossless: the bitrate is not used
    };
    for (const auto& c : cases) {
        Json extra = c.extra;
        extra["id"] = id;
        auto reply = begin(c.type, extra);
        if (c.error) {
            EXPECT_EQ(reply->error, c.error) << c.extra;
        } else {
            // An assertion rather than an expectation, because the next line answers a dialog that
            // has to be open.
            ASSERT_TRUE(saveDialog.pending) << c.extra;
            saveDialog.answer(std::nullopt);
            EXPECT_EQ(reply->error, "Export cancelled. Your recording is still in the library.");
            EXPECT_EQ(reply->code, "cancelled");
        }
        if (c.error) {
            // A refused request has an error but no code, which sets it apart from the "cancelled"
            // of a dismissed dialog.
            EXPECT_EQ(reply->code, "") << c.extra;
        }
        // Both ways out must release the request, or the next round would meet the busy message.
        EXPECT_FALSE(controller->exportRequestActive()) << c.extra;
    }
}

TEST_F(ExportRequestsTest, TheSaveDialogSuggestsANameOfTheFormat) {
    // The reply is not needed here, but the dialog must be answered before the next begin(), which
    // would otherwise be refused as busy.
    begin("export", Json{{"id", id}, {"filename", "Live/Set.wav"}});
    saveDialog.answer(std::nullopt);
    begin("export", Json{{"id", id}});
    saveDialog.answer(std::nullopt);
    begin("export", Json{{"id", id}, {"format", "m4a"}, {"filename", "Mix.final"}});
    saveDialog.answer(std::nullopt);
    // The slash in "Live/Set.wav" becomes a dash and the ending follows the format, mp3 when none
    // is given. Whatever follows the last dot counts as an ending, so "Mix.final" turns into
    // "Mix.m4a".
    EXPECT_EQ(saveDialog.suggestions, (std::vector<std::string>{"Live-Set.mp3", "Recording.mp3", "Mix.m4a"}));
    EXPECT_EQ(saveDialog.mimeTypes, (std::vector<std::string>{"audio/mpeg", "audio/mpeg", "audio/mp4"}));
}

TEST_F(ExportRequestsTest, AnExportRendersInTheBackgroundAndReportsProgress) {
    auto destination = dir.path() / "out.wav";
    auto reply = begin("export", Json{{"id", id}, {"format", "wav"}, {"track", {{"start", 1}, {"end", 3}}}});
    // The dialog is open: requested, not yet running.
    EXPECT_EQ(request("export-status").value, Json::parse(R"({"active":false})"));
    // An open dialog blocks other exports but is not reported as exporting; that starts with the
    // answer.
    EXPECT_EQ((*request("status").value)["exporting"], false);
    EXPECT_EQ(begin("preview", Json{{"id", id}})->error, kBusy);

    saveDialog.answer(destination);
    EXPECT_EQ((*request("status").value)["exporting"], true);
    Json status = *request("export-status").value;
    EXPECT_EQ(status["active"], true);
    // No background job has run yet, so the progress is exactly zero.
    EXPECT_EQ(status["fraction"], 0.0);
    EXPECT_EQ(status["cancelled"], false);
    EXPECT_EQ(begin("export", Json{{"id", id}})->error, kBusy);
    EXPECT_EQ(request("delete", Json{{"id", id}}).error, "Wait for the export to finish before deleting recordings.");
    // The refused requests above have replies of their own; the first export's is still open.
    EXPECT_EQ(reply->calls, 0);

    runBackgroundJobs();
    ASSERT_EQ(reply->calls, 1);
    EXPECT_EQ(reply->value, Json::parse(R"({"ok":true})")) << reply->error.value_or("");
    EXPECT_EQ(request("export-status").value, Json::parse(R"({"active":false})"));
    EXPECT_EQ((*request("status").value)["exporting"], false);
    // A 44-byte WAV header, then two seconds of 48000 frames with two channels of two bytes:
    // 384044 bytes in all. It shows that just the range from 1 to 3 was written.
    EXPECT_EQ(fs::file_size(destination), 44u + 2 * 48000 * 2 * 2);
}

TEST_F(ExportRequestsTest, ACancelledExportLeavesNothingAtTheDestination) {
    auto destination = dir.path() / "out.mp3";
    auto reply = begin("export", Json{{"id", id}});
    saveDialog.answer(destination);
    EXPECT_EQ(request("cancel-export").value, Json::parse(R"({"ok":true})"));
    // Cancelling only marks the export. It stays active until its background job has run and seen
    // the mark.
    EXPECT_EQ((*request("export-status").value)["cancelled"], true);
    runBackgroundJobs();
    ASSERT_TRUE(reply->error);
    EXPECT_NE(reply->error->find("cancel"), std::string::npos) << *reply->error;
    EXPECT_EQ(reply->code, "cancelled");
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(controller->exportRequestActive());
    // With nothing left to cancel the request still succeeds, so a late click does no harm.
    EXPECT_EQ(request("cancel-export").value, Json::parse(R"({"ok":true})"));
}

TEST_F(ExportRequestsTest, APreviewComesBackAsBase64AndLeavesNoFile) {
    auto reply = begin("preview", Json{{"id", id}, {"format", "wav"}, {"track", {{"start", 0}, {"end", 2}}}});
    // Nothing is on disk until the background job runs, so the later check for leftovers is about
    // files made by that job.
    EXPECT_EQ(previewFiles().size(), 0u);
    runBackgroundJobs();
    ASSERT_TRUE(reply->value) << reply->error.value_or("");
    std::string base64 = (*reply->value)["base64"];
    // The text has to be one unbroken line, without the line breaks some encoders insert.
    EXPECT_EQ(base64.find('\n'), std::string::npos);
    EXPECT_EQ(base64.substr(0, 8), "AAAAHGZ0");  // an MPEG-4 file starts with its "ftyp" box
    EXPECT_TRUE(previewFiles().empty());

    // No recording in this library has this id. The request is accepted and fails later, and the
    // failing path must clean up as well.
    auto failed = begin("preview", Json{{"id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}});
    runBackgroundJobs();
    EXPECT_TRUE(failed->error);
    EXPECT_TRUE(previewFiles().empty());
}

TEST_F(ExportRequestsTest, AQuitDuringAnExportWaitsForItsEnd) {
    auto reply = begin("export", Json{{"id", id}, {"format", "wav"}});
    saveDialog.answer(dir.path() / "out.wav");
    int quits = 0;
    // Preparing to quit cancels the running export itself, but holds the callback back until the
    // export has ended.
    controller->prepareForQuit([&] { ++quits; });
    EXPECT_EQ((*request("export-status").value)["cancelled"], true);
    EXPECT_EQ(quits, 0);
    runBackgroundJobs();
    // The callback comes exactly once, and the export's own reply is still answered, with an
    // error.
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(reply->error);
}

}  // namespace
}  // namespace karvona
