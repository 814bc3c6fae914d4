// Scheduled recordings in the controller: set from the page, started on the
// virtual clock with what the schedule asks, reported when missed, and the
// autostart entry that exists only while a schedule does.

#include <ctime>

#include "common/temp_files.h"
#include "support/fake_desktop.h"
#include "support/fake_media_players.h"
#include "workspace/controller_fixture.h"

namespace karvona {
namespace {

using namespace karvona::testing;

// 2025-12-31 00:00:30 UTC.
constexpr double kNow = 1'767'139'230.0;

// Adds what schedules need to the controller fixture: a fixed time zone, a home folder, fake
// players and a fake notifier. Files, clock and zone must be in place before make(), because a
// controller looks at its schedules as soon as it is built.
class ScheduleRequestsTest : public ViewControllerTest {
protected:
    void SetUp() override {
        // Schedule times are local, so the zone is pinned to make 00:01 mean 00:01 UTC. The C
        // library keeps its own copy of the zone, hence tzset after the change.
        zone.emplace("TZ", "UTC0");
        ::tzset();
        home.emplace("HOME", dir.path().string());
        loop.setWallClock(kNow);
    }
    void TearDown() override {
        // The override ends before tzset runs, so the C library reads the zone again without it.
        zone.reset();
        ::tzset();
    }
    // Kept out of SetUp so that a test can first write a schedule file or move the clock.
    void make() {
        ViewControllerEnvironment env = environment();
        env.mediaPlayers = &players;
        env.notifier = &notifier;
        env.scheduleFile = scheduleFile;
        env.autostartFile = autostartFile;
        // The space in this path makes the program need quotes in the Exec line of the autostart
        // entry.
        env.program = "/opt/Karvona Test/bin/karvona";
        makeController(std::move(env));
    }
    // Builds a one-time schedule for the day of kNow. Tests overwrite members such as date or
    // repeat for other cases.
    Json schedule(const std::string& time, Json stop, bool finish = false) const {
        return Json{{"title", "Evening"}, {"date", "2025-12-31"},    {"time", time},    {"repeat", "once"},
                    {"source", ""},       {"stop", std::move(stop)}, {"finish", finish}};
    }
    Reply set(Json value) { return request("set-schedule", Json{{"schedule", std::move(value)}}); }
    // Moves the wall clock and the timers on together.
    void wait(double seconds) { tick(seconds); }

    std::optional<ScopedEnvironment> zone, home;
    fs::path scheduleFile = dir.path() / "config" / "karvona" / "schedules.json";
    fs::path autostartFile = dir.path() / "config" / "autostart" / "app.karvona.Karvona.desktop";
    FakeMediaPlayerWatcher players{loop};
    FakeNotifier notifier;
};

TEST_F(ScheduleRequestsTest, AScheduleAMinuteAheadRecordsForItsDurationAndTheAutostartEntryComesAndGoes) {
    make();
    EXPECT_EQ(*request("schedules").value, Json::parse(R"({"ok":true,"available":true,"schedules":[],"missed":[],
        "notice":"","autostart":false})"));
    EXPECT_FALSE(fs::exists(autostartFile));

    // The clock stands at 00:00:30, so the start is 30 seconds away. "next" is in milliseconds:
    // (1767139230 + 30) * 1000.
    const Reply added = set(schedule("00:01", Json{{"kind", "duration"}, {"seconds", 20}}));
    ASSERT_TRUE(added.value) << added.error.value_or("");
    const Json& listed = (*added.value)["schedules"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["next"], (kNow + 30) * 1000);
    EXPECT_EQ((*added.value)["autostart"], true);
    EXPECT_EQ(readWholeFile(autostartFile),
              "[Desktop Entry]\nType=Application\nName=Karvona\n"
              "Comment=Starts Karvona in the background for its scheduled recordings\n"
              "Exec=\"/opt/Karvona Test/bin/karvona\" --background karvona://status\n"
              "Icon=app.karvona.Karvona\nTerminal=false\nNoDisplay=true\n"
              "X-GNOME-Autostart-enabled=true\nX-Karvona-Schedules=true\n");

    // 29 seconds lead to 00:00:59, one short of the start; the next 1.5 lead past it.
    wait(29);
    EXPECT_EQ(controller->state(), "idle");
    wait(1.5);
    EXPECT_EQ(controller->state(), "recording");
    EXPECT_EQ(stringMember(*controller->current(), "title"), "Evening");
    // Done once it started: the schedule and the autostart entry go.
    EXPECT_TRUE((*request("schedules").value)["schedules"].empty());
    EXPECT_FALSE(fs::exists(autostartFile));
    wait(1);
    ASSERT_FALSE(notifier.sent.empty());
    // No sound has been delivered yet, so the notice speaks of waiting.
    EXPECT_EQ(notifier.sent.back().title, "Scheduled recording started");
    EXPECT_EQ(notifier.sent.back().body,
              "\u201cEvening\u201d has started and waits for Firefox to play. It records as soon as sound arrives.");

    // Sound and clock advance together, a second a round, until the 20-second duration ends the
    // recording. The limit of 25 rounds keeps a recording that does not stop from hanging the
    // test; the idle check below then fails.
    for (int i = 0; i < 25 && controller->state() == "recording"; ++i) {
        deliverAudio(1);
        wait(1);
    }
    EXPECT_EQ(controller->state(), "idle");
    const Json saved = Json::parse(readWholeFile(libraryRoot() / (currentId() + ".json")));
    EXPECT_EQ(saved["title"], "Evening");
    EXPECT_NEAR(saved["duration"].get<double>(), 20, 1);
    EXPECT_EQ(activations, 0) << "a scheduled recording leaves the window where it was";
}

TEST_F(ScheduleRequestsTest, AStartMissedWhileKarvonaWasNotRunningIsReportedAtLaunchAndNeverStarted) {
    Json daily = schedule("23:58", Json{{"kind", "player"}});
    daily["id"] = "00000000-0000-4000-8000-00000000000D";
    daily["title"] = "Night show";
    daily["repeat"] = "daily";
    daily["date"] = "2025-12-27";
    // Created on 27 December at 00:00:30, the daily 23:58 start came due on the 27th, 28th, 29th
    // and 30th, which makes the four reported. The one on the 31st is still ahead.
    daily["created"] = daily["handled"] = kNow - 4 * 86400;
    fs::create_directories(scheduleFile.parent_path());
    // Written before make(), since the report is expected at launch without a request.
    writeFileAtomically(scheduleFile, Json{{"version", 1}, {"schedules", Json::array({daily})}}.dump());
    make();
    EXPECT_EQ(controller->state(), "idle");
    ASSERT_EQ(notifier.sent.size(), 1u);
    EXPECT_EQ(notifier.sent[0].title, "Scheduled recording missed");
    EXPECT_EQ(notifier.sent[0].body,
              "Missed: \u201cNight show\u201d 4 times, the last on Tuesday, 30 December 2025 at 23:58. Karvona was "
              "not running then, or the computer was asleep.");
    // In the check of "next", 150 seconds before kNow is 23:58 on the 30th, and a day more gives
    // the coming start.
    const Json reply = *request("schedules").value;
    ASSERT_EQ(reply["missed"].size(), 1u);
    EXPECT_EQ(reply["missed"][0]["count"], 4);
    // It goes on the next day, and its entry keeps it starting after a log-in.
    EXPECT_EQ(reply["schedules"][0]["next"], (kNow - 150 + 86400) * 1000);
    EXPECT_TRUE(fs::exists(autostartFile));
    wait(60);
    EXPECT_EQ(controller->state(), "idle");

    // An entry of that name the user wrote is never touched.
    request("delete-schedule", Json{{"id", daily["id"]}});
    EXPECT_FALSE(fs::exists(autostartFile));
    writeFileAtomically(autostartFile, "[Desktop Entry]\nType=Application\nName=Mine\nExec=true\n");
    set(schedule("00:05", Json{{"kind", "player"}}));
    EXPECT_EQ(readWholeFile(autostartFile), "[Desktop Entry]\nType=Application\nName=Mine\nExec=true\n");
}

TEST_F(ScheduleRequestsTest, ARunningRecordingMakesTheStartMissedAnExportMakesItWait) {
    make();
    set(schedule("00:01", Json{{"kind", "player"}}));
    Json second = schedule("00:03", Json{{"kind", "duration"}, {"seconds", 60}});
    second["title"] = "Later";
    set(second);
    // Started by hand at 00:00:30, so it is running when 00:01 comes.
    request("start");
    settle();
    wait(31);
    EXPECT_EQ(notifier.sent.back().body,
              "Missed: \u201cEvening\u201d on Wednesday, 31 December 2025 at 00:01. Another recording was running.");
    request("stop");
    settle();

    // An export holds the start back until it ends, within the minute.
    const std::string sample = (*request("sample").value)["id"];
    // begin leaves the reply open, because the export cannot finish before the save dialog is
    // answered.
    auto exporting = begin("export", Json{{"id", sample}, {"format", "wav"}, {"filename", "x"}});
    ASSERT_TRUE(saveDialog.pending);
    // The waits add up to 31 + 125 = 156 seconds after 00:00:30, which is 00:03:06: past the
    // second start, yet nothing records.
    wait(125);
    EXPECT_EQ(controller->state(), "idle");
    saveDialog.answer(dir.path() / "x.wav");
    runBackgroundJobs();
    wait(1.5);
    EXPECT_EQ(controller->state(), "recording");
    EXPECT_EQ(stringMember(*controller->current(), "title"), "Later");
}

// On the loop's clock: the night the clock skips 02:00-03:00 in Berlin, a
// daily start at 02:30 comes with the jump, once; the clock set back after
// it does not start it again.
TEST_F(ScheduleRequestsTest, ADailyStartComesWithTheDaylightSavingJumpAndNotAgainWhenTheClockGoesBack) {
    zone.reset();
    // In this POSIX form the sign is reversed: CET is one hour ahead of UTC. Summer time runs from
    // the last Sunday in March to the last Sunday in October.
    zone.emplace("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    ::tzset();
    const double jump = 1'774'746'000.0;  // 2026-03-29 01:00:00 UTC, 03:00 CEST
    loop.setWallClock(jump - 40);
    make();
    Json daily = schedule("02:30", Json{{"kind", "player"}});
    // 02:30 on the first date is already past, which a daily schedule allows; its next start falls
    // in the night of the jump.
    daily["date"] = "2026-03-28";
    daily["repeat"] = "daily";
    ASSERT_TRUE(set(daily).value);
    // 39 seconds stop one short of the jump. The next two pass it, and 02:30 counts as due though
    // the clock never showed it.
    wait(39);
    EXPECT_EQ(controller->state(), "idle");
    wait(2);
    EXPECT_EQ(controller->state(), "recording");
    request("stop");
    settle();
    const std::size_t told = notifier.sent.size();

    // Back to 01:30 CET, then to five seconds before the jump. The 40 seconds pass it a second
    // time, when that night's start has already been handled.
    loop.setWallClock(jump - 1800);
    wait(31);
    loop.setWallClock(jump - 5);
    wait(40);
    EXPECT_EQ(controller->state(), "idle");
    EXPECT_EQ(notifier.sent.size(), told) << notifier.sent.back().body;
    // One day after the jump is 03:00 CEST on 30 March; half an hour less gives 02:30.
    EXPECT_EQ((*request("schedules").value)["schedules"][0]["next"], (jump + 86400 - 1800) * 1000);
}

TEST_F(ScheduleRequestsTest, RequestsSayWhatIsWrongWithASchedule) {
    make();
    EXPECT_EQ(set(schedule("25:00", Json{{"kind", "player"}})).error,
              "Choose the time the recording starts (hours and minutes).");
    // 00:00 is 30 seconds before kNow and the schedule does not repeat, so no start is left.
    EXPECT_EQ(set(schedule("00:00", Json{{"kind", "player"}})).error, "Choose a start in the future.");
    EXPECT_EQ(request("set-schedule", Json{{"schedule", "tonight"}}).error, "A schedule is an object.");
    EXPECT_FALSE(fs::exists(scheduleFile));
    EXPECT_FALSE(fs::exists(autostartFile));
}

}  // namespace
}  // namespace karvona
