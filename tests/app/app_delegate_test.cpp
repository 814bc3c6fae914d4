#include "app/app_delegate.h"
#include "common/temp_files.h"
#include "workspace/controller_fixture.h"

namespace karvona {
namespace {

using namespace karvona::testing;

class FakeShell : public ApplicationShell {
public:
    void presentMainWindow() override { ++presented; }
    void terminate() override { ++terminated; }
    void createAboutWindow() override { ++aboutCreated; }
    void presentAboutWindow() override { ++aboutPresented; }
    void closeAboutWindow() override { ++aboutClosed; }
    void openFolder(const std::filesystem::path& folder) override { opened.push_back(folder); }

    int presented = 0, terminated = 0, aboutCreated = 0, aboutPresented = 0, aboutClosed = 0;
    std::vector<std::filesystem::path> opened;
};

class AppDelegateTest : public ViewControllerTest {
protected:
    void launch(const std::vector<std::string>& linksBeforeLaunch = {}) {
        makeController();
        delegate = std::make_unique<AppDelegate>(loop, log, dir.path() / "share");
        delegate->openURLs(linksBeforeLaunch);
        delegate->didFinishLaunching(*controller, shell);
        shownAtLaunch = shell.presented;
        settle();
    }
    std::vector<std::string> commandLines() const {
        std::vector<std::string> lines;
        for (const auto& line : log.lines)
            if (line.category == "ToolbarCommand") lines.push_back(line.message);
        return lines;
    }

    FakeShell shell;
    std::unique_ptr<AppDelegate> delegate;
    int shownAtLaunch = 0;
};

TEST_F(AppDelegateTest, APlainLaunchShowsTheWindow) {
    launch();
    EXPECT_EQ(shownAtLaunch, 1);
    EXPECT_TRUE(delegate->toolbarCommands().hasExecutor());
}

TEST_F(AppDelegateTest, AStartLinkAtLaunchRecordsWithoutShowingTheWindow) {
    launch({"karvona://start"});
    EXPECT_EQ(shownAtLaunch, 0);
    EXPECT_EQ(shell.presented, 0);
    EXPECT_EQ(controller->state(), "recording");
    EXPECT_EQ(commandLines(), (std::vector<std::string>{"Executing toolbar command: start"}));
}

TEST_F(AppDelegateTest, AStartLinkOfOneTabRecordsUnderItsTitle) {
    launch({"karvona://start?tab=t1&title=Tone%20A&browser=firefox-esr"});
    EXPECT_EQ(shownAtLaunch, 0);
    EXPECT_EQ(controller->state(), "recording");
    EXPECT_EQ(stringMember(*controller->current(), "title"), "Tone A");
    EXPECT_EQ(messenger.named("state").back().payload["status"]["session"]["tab"]["token"], "t1");
}

TEST_F(AppDelegateTest, EachCommandDoesItsPart) {
    launch();
    delegate->openURLs({"karvona://duration1800"});
    EXPECT_EQ(store.integers.at("optionalAutoStopSeconds"), 1800);
    EXPECT_EQ(messenger.named("state").back().payload["status"]["preferences"]["selectedSeconds"], 1800);

    delegate->openURLs({"karvona://duration0"});
    EXPECT_EQ(store.integers.at("optionalAutoStopSeconds"), 0);

    auto statesBefore = messenger.named("state").size();
    int presentedBefore = shell.presented;
    delegate->openURLs({"karvona://status"});
    EXPECT_EQ(messenger.named("state").size(), statesBefore + 1);
    EXPECT_EQ(shell.presented, presentedBefore);
    delegate->openURLs({"karvona://open"});
    EXPECT_EQ(shell.presented, presentedBefore + 1);

    delegate->openURLs({"karvona://start"});
    settle();
    EXPECT_EQ(controller->state(), "recording");
    EXPECT_EQ(shell.presented, presentedBefore + 1);
    deliverAudio(1);
    delegate->openURLs({"karvona://stop"});
    EXPECT_EQ(shell.presented, presentedBefore + 2);
    settle();
    EXPECT_EQ(controller->state(), "idle");
    EXPECT_EQ(commandLines().size(), 6u);
    EXPECT_EQ(commandLines()[0], "Executing toolbar command: duration1800");
}

TEST_F(AppDelegateTest, ThePopupsStopSwitchesChangeOnlyTheStopsTheyName) {
    launch();
    store.integers["playerStopSeconds"] = 45;
    delegate->openURLs({"karvona://stopwhen?player=on"});
    EXPECT_EQ(controller->preferences().stopConditions(), (StopConditions{true, 45, false, 60, -50}));
    delegate->openURLs({"karvona://stopwhen?silence=on&player=off"});
    EXPECT_EQ(controller->preferences().stopConditions(), (StopConditions{false, 45, true, 60, -50}));
    EXPECT_EQ(messenger.named("state").back().payload["status"]["preferences"]["stopWhen"]["silence"]["on"], true);
}

TEST_F(AppDelegateTest, AStopFromTheToolbarLeavesTheWindowWhenTracksExportByThemselves) {
    store.strings["recordingStopAction"] = "split-export";
    launch({"karvona://start"});
    settle();
    deliverAudio(1);
    const int presented = shell.presented;
    delegate->openURLs({"karvona://stop"});
    settle();
    EXPECT_EQ(controller->state(), "idle");
    EXPECT_EQ(shell.presented, presented);
}

TEST_F(AppDelegateTest, QuittingWhileIdleIsImmediate) {
    launch();
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Now);
    EXPECT_TRUE(delegate->windowShouldClose());
}

TEST_F(AppDelegateTest, QuittingDuringARecordingWaitsUntilItIsSaved) {
    launch();
    request("start");
    settle();
    deliverAudio(1);
    const std::string id = currentId();

    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Later);
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Later);  // changes nothing
    EXPECT_EQ(shell.terminated, 0);
    settle();
    EXPECT_EQ(shell.terminated, 1);
    EXPECT_TRUE(fs::exists(libraryRoot() / (id + ".caf")));
    EXPECT_EQ(Json::parse(readWholeFile(libraryRoot() / (id + ".json")))["state"], "saved");
}

TEST_F(AppDelegateTest, ClosingTheWindowDuringARecordingKeepsItOpenUntilSaved) {
    launch();
    request("start");
    settle();
    deliverAudio(1);
    EXPECT_FALSE(delegate->windowShouldClose());
    EXPECT_TRUE(delegate->quitting());
    settle();
    EXPECT_EQ(shell.terminated, 1);
}

TEST_F(AppDelegateTest, ClosingTheWindowDuringAnExportCancelsItAndQuitsAfterItsEnd) {
    launch();
    std::string id = (*request("sample").value)["id"];
    auto exportTo = [&](const fs::path& destination) {
        begin(Json{{"type", "export"}, {"id", id}, {"format", "wav"}});
        saveDialog.answer(destination);
    };
    exportTo(dir.path() / "running.wav");
    EXPECT_FALSE(delegate->windowShouldClose());
    EXPECT_EQ((*request("export-status").value)["cancelled"], true);
    EXPECT_EQ(shell.terminated, 0);
    runBackgroundJobs();
    EXPECT_EQ(shell.terminated, 1);
    EXPECT_FALSE(fs::exists(dir.path() / "running.wav"));
}

TEST_F(AppDelegateTest, AQuitDuringTheExportDialogWaitsForThatExport) {
    launch();
    std::string id = (*request("sample").value)["id"];
    begin(Json{{"type", "export"}, {"id", id}, {"format", "wav"}});
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Later);
    // The user still confirms the dialog: that export runs to its end, then the quit goes ahead.
    saveDialog.answer(dir.path() / "confirmed.wav");
    runBackgroundJobs();
    EXPECT_EQ(shell.terminated, 1);
    EXPECT_TRUE(fs::exists(dir.path() / "confirmed.wav"));
}

TEST_F(AppDelegateTest, AQuitDuringTheExportDialogGoesAheadWhenTheDialogIsDismissed) {
    launch();
    std::string id = (*request("sample").value)["id"];
    begin(Json{{"type", "export"}, {"id", id}});
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Later);
    saveDialog.answer(std::nullopt);
    EXPECT_EQ(shell.terminated, 1);
}

TEST_F(AppDelegateTest, OneAboutWindowAndTheLicencesFolder) {
    launch();
    delegate->showAbout();
    delegate->closeAbout();
    delegate->showAbout();
    EXPECT_EQ(shell.aboutCreated, 1);
    EXPECT_EQ(shell.aboutPresented, 2);
    EXPECT_EQ(shell.aboutClosed, 1);

    delegate->openThirdPartySources();
    EXPECT_TRUE(shell.opened.empty());
    fs::create_directories(dir.path() / "share" / "ThirdParty");
    delegate->openThirdPartySources();
    ASSERT_EQ(shell.opened.size(), 1u);
    EXPECT_EQ(shell.opened[0], dir.path() / "share" / "ThirdParty");
}

}  // namespace
}  // namespace karvona
