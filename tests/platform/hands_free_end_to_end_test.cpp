// Recording hands-free as a user meets it: the staged application started by
// the toolbar's native host, real Chromium playing pages with media
// metadata on the test's sound server, the browser's MPRIS player on the
// test's bus, and a stand-in notification service there that reads what the
// desktop is told. A recording split and exported by itself, a schedule that
// starts one and one missed while the application was not running, and a
// recording that stops when the page pauses its player.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "browsers/browser.h"
#include "common/temp_files.h"
#include "end_to_end_support.h"
#include "fake_desktop_services.h"
#include "playing_pages.h"

namespace karvona::platform {
namespace {

using namespace testing;
using karvona::testing::Browser;
using karvona::testing::BrowserEngine;
using karvona::testing::BrowserOptions;

constexpr double kAppTimeout = 60;
constexpr const char* kObjectPath = "/app/karvona/Karvona";
// Matched by index with kArtists: entry i of both belongs to track number i + 1.
const char* const kTitles[] = {"First tone", "Second tone", "Third tone"};
const char* const kArtists[] = {"Karvona Test", "Another Artist", "Karvona Test"};

// A folder that does not exist yet gives an empty list, because the error code keeps the iterator
// from throwing on opening. Directory order is unspecified, so the paths are sorted, which puts
// "01 ..." before "02 ..." and lets tests index tracks by number.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder, const std::string& extension) {
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        if (entry.path().extension() == extension) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// "HH:MM" and "YYYY-MM-DD" of a local time.
std::pair<std::string, std::string> localDateAndTime(std::time_t at) {
    std::tm local{};
    ::localtime_r(&at, &local);
    // The date takes 10 characters and the time 5, each plus a terminating null, so both fit.
    char date[16], time[8];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::strftime(time, sizeof time, "%H:%M", &local);
    return {date, time};
}

// Holds the desktop around the application: notification service, status listener and browser.
// Tests write preferences or schedules first, then start the browser and the application, and
// afterwards judge the outcome by notifications, saved documents and files. `app` is set only when
// a test starts the application itself; otherwise the toolbar's handler starts it and it is
// reached by its bus name.
class HandsFreeEndToEndTest : public EndToEndTest {
protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        // A fatal assertion or a skip in the base SetUp returns only from that function, so it has
        // to be asked about here before its members are used.
        if (setUpStopped()) return;
        notifications = std::make_unique<FakeNotificationServer>(bus.address());
        ASSERT_EQ(notifications->failure(), "");
        environment = desktopEnvironment();
        // A second copy, so that the TMPDIR set below reaches the browser and not the application.
        browserEnvironment = desktopEnvironment();
        browserEnvironment["TMPDIR"] = (user->runtime() / "tmp").string();
        std::filesystem::create_directories(user->runtime() / "tmp");
        home = environment["HOME"].value_or("");
        // Listening begins before any test sends a toolbar command, so the first statuses are not
        // lost.
        listener = std::make_unique<ExtensionListener>(user->runtime());
        ASSERT_EQ(listener->failure(), "");
    }
    // The application is not the test's child when the toolbar started it:
    // it is asked to quit over the bus, and killed by its id if it will not.
    void TearDown() override {
        browser.reset();
        // Runs while `app` is still held, so an application started by the test also gets the
        // chance to quit over the bus before its process object goes.
        quit();
        app.reset();
    }
    void quit() {
        // The process id is taken before the request, because a name that has left the bus no
        // longer leads to one. Without an owner nothing is running and there is nothing to stop.
        const auto pid = bus.owner(kApplicationId);
        if (!pid) return;
        bus.activateAction(kApplicationId, kObjectPath, "quit");
        const bool gone = runUntil([&] { return !bus.owner(kApplicationId); }, 30);
        EXPECT_TRUE(gone) << "the application did not quit";
        if (!gone) kill(*pid, SIGKILL);
    }
    // Each line passed in must end with its own newline; the text goes below the group header as
    // it is. The tests call this before the application starts.
    void preferences(const std::string& lines) {
        std::filesystem::create_directories(user->preferences().parent_path());
        writeFile(user->preferences(), "[Preferences]\n" + lines);
    }
    // A failed assertion leaves only this helper, not the test, which is why callers check
    // HasFatalFailure() right after it.
    void startChromium() {
        BrowserOptions options;
        options.engine = BrowserEngine::Chromium;
        options.profile = folder / "profile";
        options.logFolder = folder / "logs";
        options.environment = browserEnvironment;
        browser = std::make_unique<Browser>(options);
        ASSERT_TRUE(browser->started()) << browser->failure();
    }
    // Writes the page to a file, opens it and waits until its script sets the title to "playing".
    // Because it returns a value it cannot use ASSERT macros, so a failure is recorded and the
    // test goes on with whatever tab id it got.
    std::string play(const std::string& name, const std::string& page) {
        writeFile(folder / name, page);
        const std::string tab = browser->openTab(fileURI(folder / name));
        EXPECT_NE(tab, "") << browser->failure();
        const auto playing = browser->waitFor(tab, "document.title === 'playing'", 30);
        EXPECT_TRUE(playing.ok() && playing.value == true) << browser->evaluate(tab, "document.title").value;
        return tab;
    }
    // The counter gives each run its own output file: the first is handler-1.txt, the second
    // handler-2.txt. applicationErrors() depends on this, reading the first run's file because
    // that run is the one that starts the application.
    HandlerReply toolbar(const Json& message) {
        return runHandler(*tree, message, environment, folder / ("handler-" + std::to_string(++handlerRuns) + ".txt"));
    }
    std::string applicationErrors() const { return readFile(folder / "handler-1.txt") + (app ? app->errors() : ""); }
    // Gives a copy of the first notification with exactly this summary, or nothing. Tests poll it,
    // so an empty result can also mean "not yet".
    std::optional<FakeNotificationServer::Notification> told(const std::string& summary) const {
        for (const auto& notification : notifications->notifications())
            if (notification.summary == summary) return notification;
        return std::nullopt;
    }
    std::string allTold() const {
        std::string text;
        for (const auto& n : notifications->notifications()) text += n.summary + ": " + n.body + "\n";
        return text;
    }
    std::unique_ptr<FakeNotificationServer> notifications;
    std::unique_ptr<ExtensionListener> listener;
    Environment environment;
    Environment browserEnvironment;
    std::string home;
    std::unique_ptr<Browser> browser;
    int handlerRuns = 0;
};

TEST_F(HandsFreeEndToEndTest, ARecordingFromTheToolbarEndsAsThreeTaggedFilesInTheMusicFolderWithoutAnotherClick) {
    preferences("recordingStopAction=split-export\n");
    startChromium();
    if (HasFatalFailure()) return;
    // The toolbar's Record starts the application; the browser then plays.
    HandlerReply reply = toolbar({{"command", "start"}});
    ASSERT_EQ(reply.exitStatus, 0) << reply.errors;
    // Searches every status received so far rather than the latest, so a "recording" state that
    // has already been followed by another still counts.
    auto recording = [&] {
        for (const Json& status : listener->statuses())
            if (status.value("state", "") == "recording") return true;
        return false;
    };
    ASSERT_TRUE(runUntil(recording, kAppTimeout)) << applicationErrors();
    const std::string tab = play("tones.html", tonesPage());
    const auto ended = browser->waitFor(tab, "document.title === 'ended'", 40);
    ASSERT_TRUE(ended.ok() && ended.value == true) << browser->evaluate(tab, "document.title").value;
    // The condition is never true, so this spends the full two seconds waiting and keeps the
    // recording going past the last tone before the stop.
    runUntil([] { return false; }, 2.0);
    reply = toolbar({{"command", "stop"}});
    ASSERT_EQ(reply.exitStatus, 0) << reply.errors;

    // No request follows: the files appear, and the desktop is told.
    const std::filesystem::path folder = std::filesystem::path(home) / "Music" / "Karvona" / "Three Tones";
    // Either outcome ends the wait, so a failed export shows up at once with its messages instead
    // of after the full timeout.
    ASSERT_TRUE(
        runUntil([&] { return told("Tracks exported").has_value() || told("Tracks not exported"); }, kAppTimeout))
        << allTold() << applicationErrors();
    const auto files = filesIn(folder, ".mp3");
    ASSERT_EQ(files.size(), 3u) << allTold();
    EXPECT_EQ(files[0].filename(), "01 Karvona Test - First tone.mp3");
    const auto notification = *told("Tracks exported");
    EXPECT_EQ(notification.body,
              "3 tracks exported to Music/Karvona/Three Tones: 01 Karvona Test - First tone.mp3, "
              "02 Another Artist - Second tone.mp3, 03 Karvona Test - Third tone.mp3.");
    // Actions are a flat list of alternating keys and labels, so one action takes two entries.
    // "default" is the key that a click on the notification itself invokes.
    EXPECT_EQ(notification.actions.size() >= 2 ? notification.actions[0] : "", "default");
    // The local `folder` is the export folder and hides the fixture's, hence `this->`.
    const Json tags = mp3Tags(files, this->folder / "mutagen");
    ASSERT_TRUE(tags.is_array() && tags.size() == 3) << tags;
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(tags[i]["title"], kTitles[i]);
        EXPECT_EQ(tags[i]["artist"], kArtists[i]);
        EXPECT_EQ(tags[i]["album"], "Three Tones");
        EXPECT_EQ(tags[i]["track"], std::to_string(i + 1));
        // Fatal, because the next line reads the first picture and needs it to exist.
        ASSERT_EQ(tags[i]["pictures"].size(), 1u) << tags[i];
        EXPECT_EQ(tags[i]["pictures"][0]["mime"], "image/png");
    }
    // The library keeps the recording with its tracks.
    const auto saved = savedDocuments();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["settings"]["tracks"].size(), 3u);
    EXPECT_EQ(shownWindowTitles(*bus.owner(kApplicationId)), std::vector<std::string>{}) << "the window stays closed";

    // Its click opens the folder, with the desktop's handler of folders.
    const auto opened = user->runtime() / "opened.txt";
    // The handler and its default association are in place before the click. The handler writes
    // the argument it is given to opened.txt, which shows what was opened without a real file
    // manager.
    const auto applications = std::filesystem::path(*environment["XDG_DATA_HOME"]) / "applications";
    std::filesystem::create_directories(applications);
    writeFile(applications / "karvona-test-files.desktop",
              "[Desktop Entry]\nType=Application\nName=Files\nExec=sh -c 'echo \"$1\" > " + opened.string() +
                  "' sh %u\nMimeType=inode/directory;\n");
    writeFile(std::filesystem::path(*environment["XDG_CONFIG_HOME"]) / "mimeapps.list",
              "[Default Applications]\ninode/directory=karvona-test-files.desktop\n");
    notifications->clickDefault(notification.id);
    // The shell creates the file before echo writes to it, so existence alone could let the test
    // read an empty file.
    ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(opened) && !readFile(opened).empty(); }, 20))
        << applicationErrors();
    EXPECT_EQ(readFile(opened), folder.string() + "\n");
}

TEST_F(HandsFreeEndToEndTest, AScheduleRecordsAndFinishesByItselfAndOneThatPassedIsReportedMissed) {
    // The next whole minute at least 30 seconds ahead, and one that passed.
    const std::time_t now = std::time(nullptr);
    // Rounds up to a whole minute after adding 30 seconds. With now = 1050 it gives 1139 / 60 * 60
    // = 1080, 30 seconds ahead; with 1051 it gives 1140, 89 seconds ahead. The lead leaves the
    // application time to start before the scheduled minute.
    const std::time_t at = (now + 30 + 59) / 60 * 60;
    const auto [date, time] = localDateAndTime(at);
    const auto [pastDate, pastTime] = localDateAndTime(now - 3600);
    // Due one hour ago but last handled two hours ago, so its start falls in a time nobody has
    // dealt with.
    const Json missed{{"id", "00000000-0000-4000-8000-00000000000F"},
                      {"title", "Night show"},
                      {"date", pastDate},
                      {"time", pastTime},
                      {"repeat", "once"},
                      {"stop", {{"kind", "player"}}},
                      {"created", now - 7200},
                      {"handled", now - 7200}};
    const auto schedules = user->preferences().parent_path() / "schedules.json";
    std::filesystem::create_directories(schedules.parent_path());
    // Written before the application starts, so that it finds the passed schedule on starting.
    writeFile(schedules, Json{{"version", 1}, {"schedules", Json::array({missed})}}.dump());
    startChromium();
    if (HasFatalFailure()) return;
    // The page already plays before the application starts, so there is a player for the scheduled
    // recording to follow.
    play("tones.html", tonesPage(true));
    // Its page sets a schedule for 20 seconds, finished by itself, as the
    // page's form does.
    tree->replaceWorkspacePage(std::string(R"HTML(<!doctype html><html><body><script>
window.webkit.messageHandlers.karvona.postMessage({type: 'set-schedule', schedule: {title: 'Evening tones',
  date: ')HTML") + date + "', time: '" +
                               time + R"HTML(', repeat: 'once', source: '', stop: {kind: 'duration', seconds: 20},
  finish: true}});
</script></body></html>)HTML");

    // Started as the autostart entry starts it: in the background.
    app = std::make_unique<ProgramRun>(
        std::vector<std::string>{tree->application().string(), "--background", "karvona://status"}, environment,
        folder / "logs");
    ASSERT_TRUE(app->started()) << app->startFailure();
    ASSERT_TRUE(runUntil([&] { return told("Scheduled recording missed").has_value(); }, kAppTimeout))
        << allTold() << app->errors();
    // rfind with position 0 matches only at the very start, leaving the date and time that follow
    // unchecked.
    EXPECT_EQ(told("Scheduled recording missed")->body.rfind("Missed: \u201cNight show\u201d on ", 0), 0u)
        << told("Scheduled recording missed")->body;
    EXPECT_TRUE(savedDocuments().empty()) << "a start that passed is never begun late";

    // The schedule's autostart entry, as the desktop reads it.
    const auto entry = schedules.parent_path().parent_path() / "autostart" / "app.karvona.Karvona.desktop";
    ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(entry); }, kAppTimeout)) << app->errors();
    ProgramRun validate({"/usr/bin/desktop-file-validate", entry.string()}, {}, folder / "validate");
    ASSERT_TRUE(validate.waitForExit(30));
    EXPECT_EQ(validate.exitStatus(), 0) << validate.output() << validate.errors();
    // The validator can exit with zero and still print warnings, so its output has to be empty
    // too.
    EXPECT_EQ(validate.output() + validate.errors(), "");
    // The newlines on both sides pin the whole line, so extra arguments would not match.
    EXPECT_NE(readFile(entry).find("\nExec=" + tree->application().string() + " --background karvona://status\n"),
              std::string::npos)
        << readFile(entry);

    // The start is at most 89 seconds after `now`, so 120 seconds from here cover it.
    ASSERT_TRUE(runUntil([&] { return told("Scheduled recording started").has_value(); }, 120))
        << allTold() << app->errors();
    EXPECT_GE(std::time(nullptr), at);
    EXPECT_FALSE(std::filesystem::exists(entry)) << "the last schedule went, and its entry with it";
    ASSERT_TRUE(runUntil([&] { return told("Tracks exported").has_value() || told("Tracks not exported"); }, 90))
        << allTold() << app->errors();
    const auto saved = savedDocuments();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["title"], "Evening tones");
    EXPECT_NEAR(saved[0]["duration"].get<double>(), 20, 1.5);
    const auto files = filesIn(std::filesystem::path(home) / "Music" / "Karvona" / "Three Tones", ".mp3");
    // How many tracks the 20 seconds touch depends on where the page is when recording starts, so
    // only a minimum is fixed and the expected message takes its count from the files found.
    EXPECT_GE(files.size(), 2u) << allTold();
    EXPECT_EQ(told("Tracks exported")
                  ->body.rfind(std::to_string(files.size()) + " tracks exported to Music/Karvona/Three Tones: ", 0),
              0u)
        << told("Tracks exported")->body;
    EXPECT_EQ(shownWindowTitles(app->pid()), std::vector<std::string>{}) << "the window stays closed";
}

TEST_F(HandsFreeEndToEndTest, UntilThePlayerStopsTheRecordingEndsWhenThePageHasPausedForTheSetTime) {
    preferences("stopWhenPlayerStops=1\nplayerStopSeconds=5\n");
    startChromium();
    if (HasFatalFailure()) return;
    HandlerReply reply = toolbar({{"command", "start"}});
    ASSERT_EQ(reply.exitStatus, 0) << reply.errors;
    ASSERT_TRUE(runUntil(
        [&] {
            for (const Json& status : listener->statuses())
                if (status.value("state", "") == "recording") return true;
            return false;
        },
        kAppTimeout))
        << applicationErrors();
    const std::string tab = play("pausing.html", pausingPage());
    const auto paused = browser->waitFor(tab, "document.title === 'paused'", 20);
    ASSERT_TRUE(paused.ok() && paused.value == true) << browser->evaluate(tab, "document.title").value;
    // Taken after the title was seen to change, so slightly later than the pause itself. The
    // measured delay can thus come out below the 5 seconds set, which the lower bound of 4 allows
    // for.
    const auto pausedAt = std::chrono::steady_clock::now();

    // A saved document is the sign that the recording stopped; the upper bound of 12 seconds
    // therefore also covers saving.
    ASSERT_TRUE(runUntil([&] { return !savedDocuments().empty(); }, 30)) << allTold() << applicationErrors();
    const double stoppedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - pausedAt).count();
    EXPECT_GE(stoppedAfter, 4.0);
    EXPECT_LE(stoppedAfter, 12.0);
    const Json document = savedDocuments()[0];
    EXPECT_EQ(document["note"], "Saved. Stopped because the browser\u2019s player was paused for 5 seconds.");
    // 4 seconds of tone and 5 of pause make 9; the tolerance accepts 6 to 12, as the recording
    // began before the page was opened.
    EXPECT_NEAR(document["duration"].get<double>(), 9, 3) << "four seconds of tone and the pause before the stop";
    // Waited for separately, because the notification may arrive after the document is saved.
    ASSERT_TRUE(runUntil([&] { return told("Recording stopped").has_value(); }, 20)) << allTold();
    EXPECT_NE(
        told("Recording stopped")->body.find("stopped because the browser\u2019s player was paused for 5 seconds"),
        std::string::npos)
        << told("Recording stopped")->body;
}

}  // namespace
}  // namespace karvona::platform
