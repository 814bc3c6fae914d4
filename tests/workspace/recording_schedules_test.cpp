// Schedules: when they start in local time (daylight-saving changes
// included), what a check at a given moment starts or reports missed (the
// clock set back or jumping ahead, a computer that slept), and their file.

#include <gtest/gtest.h>

#include <ctime>

#include "common/recorder_error.h"
#include "common/temp_files.h"
#include "support/scoped_environment.h"
#include "support/scoped_language.h"
#include "support/temp_dir.h"
#include "workspace/recording_schedules.h"

namespace karvona {
namespace {

using namespace std::chrono;
using testing::ScopedEnvironment;
using testing::TempDir;

// The time zone rules of Berlin and New York, written out so that no zone
// database is needed.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// Without a time in the rule the change comes at 02:00 local time, on the second Sunday of March
// and the first Sunday of November. In 2026 these are 8 March and 1 November, the dates used
// below.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

class ScopedTimeZone {
public:
    // The member is initialised before the body runs, so tzset() makes the C library read the new
    // TZ.
    explicit ScopedTimeZone(const char* zone) : variable_("TZ", std::string(zone)) { ::tzset(); }
    ~ScopedTimeZone() { ::tzset(); }

private:
    ScopedEnvironment variable_;
};

// Counts seconds since 1970 by calendar arithmetic and does not look at TZ, so expected values do
// not depend on the zone under test. For example, 2 January 1970 at 01:00 gives 86400 + 3600 =
// 90000.
double utc(int y, unsigned m, unsigned d, int hour, int minute, int second = 0) {
    return static_cast<double>(
        duration_cast<seconds>(sys_days{year{y} / month{m} / day{d}}.time_since_epoch()).count() + hour * 3600 +
        minute * 60 + second);
}

// A complete schedule without an id, which put() therefore takes as a new one. It stops after 600
// seconds; tests spoil or replace single members of it.
Json scheduleJson(const std::string& date, const std::string& time, const std::string& repeat = "once",
                  Json days = Json::array()) {
    return Json{{"title", "Show"},
                {"date", date},
                {"time", time},
                {"repeat", repeat},
                {"days", std::move(days)},
                {"stop", {{"kind", "duration"}, {"seconds", 600}}}};
}

// Parses without a RecordingSchedules object, so nextStart() can be tested with no file and no
// memory of earlier starts.
Schedule schedule(const std::string& date, const std::string& time, const std::string& repeat = "once",
                  Json days = Json::array()) {
    return readSchedule(scheduleJson(date, time, repeat, std::move(days)));
}

// A time that the clock skips maps to the moment of the jump, and a time that comes twice maps to
// its first occurrence. In Berlin 02:30 on 29 March becomes 01:00 UTC, which is 03:00 summer time.
// On 25 October 02:30 occurs at 00:30 and at 01:30 UTC, and 00:30 is expected.
TEST(RecordingSchedules, LocalTimesAcrossDaylightSavingChanges) {
    struct Case {
        const char* zone;
        year_month_day date;
        int hour, minute;
        double expected;
        const char* what;
    } cases[] = {
        {kBerlin, 2026y / January / 5, 7, 30, utc(2026, 1, 5, 6, 30), "winter"},
        {kBerlin, 2026y / July / 5, 7, 30, utc(2026, 7, 5, 5, 30), "summer"},
        {kBerlin, 2026y / March / 29, 2, 30, utc(2026, 3, 29, 1, 0), "skipped: the moment the clock jumps to 03:00"},
        {kBerlin, 2026y / March / 29, 3, 0, utc(2026, 3, 29, 1, 0), "just after the jump"},
        {kBerlin, 2026y / October / 25, 2, 30, utc(2026, 10, 25, 0, 30), "twice: the first"},
        {kBerlin, 2026y / October / 25, 3, 0, utc(2026, 10, 25, 2, 0), "after the second 02:59"},
        {kNewYork, 2026y / March / 8, 2, 15, utc(2026, 3, 8, 7, 0), "skipped in New York"},
        {kNewYork, 2026y / November / 1, 1, 30, utc(2026, 11, 1, 5, 30), "twice in New York: the first"},
        {"UTC0", 2026y / March / 29, 2, 30, utc(2026, 3, 29, 2, 30), "no daylight saving"},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so each case is worked out under its own zone.
        ScopedTimeZone zone(c.zone);
        // Whole seconds of this size are exact in a double, so comparing with == is sound.
        EXPECT_EQ(localInstant(c.date, c.hour, c.minute), c.expected) << c.what;
    }
}

TEST(RecordingSchedules, StartsKeepTheirLocalTimeAndDaysWhateverTheClockDoes) {
    ScopedTimeZone zone(kBerlin);
    // Daily at 07:30: the same local time before and after the change.
    const Schedule daily = schedule("2026-03-27", "07:30", "daily");
    std::vector<double> starts;
    // Each start found becomes the next lower bound. This works because nextStart() looks strictly
    // after the given moment; if it included that moment, the loop would collect the same start
    // four times.
    for (double after = utc(2026, 3, 27, 0, 0); starts.size() < 4;) starts.push_back(after = *nextStart(daily, after));
    EXPECT_EQ(starts, (std::vector<double>{utc(2026, 3, 27, 6, 30), utc(2026, 3, 28, 6, 30), utc(2026, 3, 29, 5, 30),
                                           utc(2026, 3, 30, 5, 30)}));
    // 02:30 every day: the day it is skipped it starts with the jump, once.
    const Schedule night = schedule("2026-03-28", "02:30", "daily");
    // On 28 March 02:30 is 01:30 UTC and already past at 02:00 UTC, so the answer moves on to the
    // 29th, when the clock jumps.
    EXPECT_EQ(nextStart(night, utc(2026, 3, 28, 2, 0)), utc(2026, 3, 29, 1, 0));
    EXPECT_EQ(nextStart(night, utc(2026, 3, 29, 1, 0)), utc(2026, 3, 30, 0, 30));
    // The day it comes twice it starts once.
    const Schedule autumn = schedule("2026-10-24", "02:30", "daily");
    EXPECT_EQ(nextStart(autumn, utc(2026, 10, 24, 12, 0)), utc(2026, 10, 25, 0, 30));
    // The second 02:30 on the 25th would be 01:30 UTC that same day. The expected answer is a day
    // later, now in winter time, one hour behind UTC.
    EXPECT_EQ(nextStart(autumn, utc(2026, 10, 25, 0, 30)), utc(2026, 10, 26, 1, 30));

    // Mondays and Wednesdays, from a Sunday.
    const Schedule weekdays = schedule("2026-01-04", "20:00", "weekdays", Json{1, 3});
    EXPECT_EQ(nextStart(weekdays, utc(2026, 1, 4, 0, 0)), utc(2026, 1, 5, 19, 0));
    EXPECT_EQ(nextStart(weekdays, utc(2026, 1, 5, 19, 0)), utc(2026, 1, 7, 19, 0));
    EXPECT_EQ(nextStart(weekdays, utc(2026, 1, 7, 19, 0)), utc(2026, 1, 12, 19, 0));
    // Not before its first day, and a single start only once.
    EXPECT_EQ(nextStart(schedule("2026-02-01", "08:00", "daily"), utc(2026, 1, 4, 0, 0)), utc(2026, 2, 1, 7, 0));
    const Schedule once = schedule("2026-01-05", "07:30");
    EXPECT_EQ(nextStart(once, utc(2026, 1, 1, 0, 0)), utc(2026, 1, 5, 6, 30));
    // Asking from the very moment of the single start finds nothing more, since the search
    // excludes the moment it is given.
    EXPECT_EQ(nextStart(once, utc(2026, 1, 5, 6, 30)), std::nullopt);
    EXPECT_EQ(spokenStart(utc(2026, 1, 5, 6, 30)), "Monday, 5 January 2026 at 07:30");
    // In the catalogue's language also where the C library's locale is not set.
    const testing::ScopedLanguage german("de");
    EXPECT_EQ(spokenStart(utc(2026, 1, 5, 6, 30)), "Montag, 5. Januar 2026 um 07:30");
}

// One book is carried through a week of clock readings, and each take() changes what later calls
// return. The order of the steps therefore matters: a start that was handed out or reported missed
// is settled and does not come back.
TEST(RecordingSchedules, ChecksStartOnTimeReportMissesAndNeverStartTwice) {
    ScopedTimeZone zone("UTC0");
    TempDir dir;
    RecordingSchedules book(dir.path() / "schedules.json");
    const double made = utc(2026, 1, 5, 6, 0);
    // put() returns the stored schedule, whose id the later checks and remove() use.
    const Schedule daily = book.put(scheduleJson("2026-01-05", "07:30", "daily"), made);
    const double first = utc(2026, 1, 5, 7, 30);
    EXPECT_EQ(book.next(made), first);

    EXPECT_TRUE(book.take(first - 1).starts.empty());
    auto due = book.take(first + 20);
    ASSERT_EQ(due.starts.size(), 1u);
    // The planned time is reported, not the moment of the check 20 seconds later.
    EXPECT_EQ(due.starts[0].at, first);
    EXPECT_EQ(due.starts[0].schedule.id, daily.id);
    EXPECT_TRUE(book.take(first + 25).starts.empty());
    // The clock set back an hour: the start that ran does not run again.
    EXPECT_TRUE(book.take(first - 3600 + 30).starts.empty());
    // The clock passes 07:30 a second time after being set back. The book has to remember the
    // start it handled, since the time of day alone would make it due again.
    EXPECT_TRUE(book.take(first + 30).starts.empty());
    EXPECT_EQ(book.next(first + 30), first + 86400);

    // The computer slept through the next start, then through three more:
    // each is missed and counted, none starts late.
    due = book.take(first + 86400 + kScheduleStartGrace + 1);
    EXPECT_TRUE(due.starts.empty());
    ASSERT_EQ(due.missed.size(), 1u);
    EXPECT_EQ(due.missed[0].count, 1);
    EXPECT_EQ(due.missed[0].at, first + 86400);
    due = book.take(first + 4 * 86400 + 3600);
    ASSERT_EQ(due.missed.size(), 1u);
    // Days two, three and four after the first start were slept through. They come as one entry
    // with a count, dated by the latest of them.
    EXPECT_EQ(due.missed[0].count, 3);
    EXPECT_EQ(due.missed[0].at, first + 4 * 86400);
    // The clock jumping ahead past a start is the same as sleeping through it.
    EXPECT_EQ(book.take(first + 5 * 86400 + 7200).missed.size(), 1u);

    // What was handled is in the file: a new run knows it too.
    RecordingSchedules again(dir.path() / "schedules.json");
    again.load();
    EXPECT_EQ(again.notice(), "");
    ASSERT_EQ(again.list().size(), 1u);
    EXPECT_EQ(again.list()[0].json(), book.list()[0].json());
    EXPECT_EQ(again.next(first + 5 * 86400 + 7200), first + 6 * 86400);

    // A single start goes once it ran or was missed.
    const Schedule once = book.put(scheduleJson("2026-01-12", "09:00"), first + 5 * 86400 + 7200);
    EXPECT_EQ(book.list().size(), 2u);
    due = book.take(utc(2026, 1, 12, 9, 0, 5));
    // The daily schedule's 07:30 is an hour and a half old at this check, so it is not among the
    // starts. It stays in the list, while the single one leaves it.
    ASSERT_EQ(due.starts.size(), 1u);
    EXPECT_EQ(due.starts[0].schedule.id, once.id);
    EXPECT_EQ(book.list().size(), 1u);
    book.remove(daily.id);
    EXPECT_TRUE(book.list().empty());
    // An unknown id must be ignored; an exception here would fail the test.
    book.remove("not-there");
}

TEST(RecordingSchedules, SchedulesThatCannotStartAreRefusedWithWhy) {
    ScopedTimeZone zone("UTC0");
    TempDir dir;
    RecordingSchedules book(dir.path() / "schedules.json");
    const double now = utc(2026, 1, 5, 12, 0);
    // Turns the outcome of put() into text, so that a schedule accepted by mistake shows up as
    // "accepted" in the failed comparison. An exception of another type is not caught and fails
    // the test.
    auto refusal = [&](Json value) {
        try {
            book.put(value, now);
        } catch (const RecorderError& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    Json base = scheduleJson("2026-01-06", "07:30");
    // Works on a copy of the valid base and changes one member, so the message can come from that
    // member alone.
    auto with = [&](const char* key, Json value) {
        Json changed = base;
        changed[key] = std::move(value);
        return changed;
    };
    // Written in the right form but not a day of the calendar, so checking the pattern is not
    // enough.
    EXPECT_EQ(refusal(with("date", "2026-02-30")), "Choose the day the recording starts.");
    EXPECT_EQ(refusal(with("date", "6 Jan")), "Choose the day the recording starts.");
    EXPECT_EQ(refusal(with("time", "24:00")), "Choose the time the recording starts (hours and minutes).");
    // The hour needs two digits; 07:30 in the base is accepted.
    EXPECT_EQ(refusal(with("time", "7:30")), "Choose the time the recording starts (hours and minutes).");
    EXPECT_EQ(refusal(with("repeat", "hourly")), "A schedule starts once, daily or on chosen weekdays.");
    // The base has an empty list of days, which is fine until the schedule repeats on weekdays.
    EXPECT_EQ(refusal(with("repeat", "weekdays")), "Choose at least one weekday.");
    EXPECT_EQ(refusal(with("stop", Json{{"kind", "duration"}, {"seconds", 5}})),
              "A scheduled recording lasts from 10 seconds to 24 hours.");
    EXPECT_EQ(refusal(with("stop", Json::object())), "Choose how long the scheduled recording lasts.");
    // 121 characters, one more than allowed.
    EXPECT_EQ(refusal(with("title", std::string(121, 'x'))),
              "A schedule's name is one line of at most 120 characters.");
    // 07:30 on this day is four and a half hours before now, which is noon.
    EXPECT_EQ(refusal(with("date", "2026-01-05")), "Choose a start in the future.");
    // An id means a change to an existing schedule. One that is not in the book is refused instead
    // of being added as new.
    EXPECT_EQ(refusal(with("id", "00000000-0000-4000-8000-000000000001")), "This schedule is no longer there.");
    // Has to come before the accepted schedule below, which is stored: up to here no refusal may
    // have created the file.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "schedules.json"));
    EXPECT_EQ(refusal(with("stop", Json{{"kind", "player"}})), "accepted");
    // This kind of stop has no fixed length, so the duration stays empty instead of becoming zero.
    EXPECT_EQ(book.list().at(0).durationSeconds, std::nullopt);
}

TEST(RecordingSchedules, ADamagedFileIsKeptAsideWithAClearMessage) {
    TempDir dir;
    const auto file = dir.path() / "schedules.json";
    // Searches the folder again on each call, as the test expects one such file after the first
    // load and two after the second.
    const auto aside = [&] {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename().string().rfind("schedules.damaged-", 0) == 0) found.push_back(entry.path());
        return found;
    };

    writeFileAtomically(file, "{\"schedules\": [");
    RecordingSchedules book(file);
    book.load();
    EXPECT_TRUE(book.list().empty());
    ASSERT_EQ(aside().size(), 1u);
    EXPECT_EQ(readWholeFile(aside()[0]), "{\"schedules\": [");
    // The damaged file was moved and not copied, so its text survives under the new name and the
    // old name is free for new schedules.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(book.notice(), "The schedule file could not be read. It was kept as \u201c" + aside()[0].string() +
                                 "\u201d; set your schedules again.");

    // One good schedule and one that is not: the good one runs on.
    Json good = scheduleJson("2030-01-06", "07:30");
    good["id"] = "00000000-0000-4000-8000-000000000001";
    // The second entry has a title but no date or time. The file as a whole is valid JSON, so this
    // is damage to one entry and not to the file.
    const std::string text = Json{{"schedules", Json{good, Json{{"title", "half"}}}}}.dump();
    writeFileAtomically(file, text);
    RecordingSchedules partly(file);
    partly.load();
    ASSERT_EQ(partly.list().size(), 1u);
    EXPECT_EQ(partly.list()[0].id, good["id"]);
    EXPECT_NE(partly.notice().find("the schedules that could be read run, set the others again."), std::string::npos)
        << partly.notice();
    // The first damaged file is still there, so the second must have been given a different name.
    ASSERT_EQ(aside().size(), 2u);
    // Loading the damaged file also left a good one in its place. Reading that again finds the one
    // schedule and has nothing to report.
    RecordingSchedules reread(file);
    reread.load();
    EXPECT_EQ(reread.notice(), "");
    EXPECT_EQ(reread.list().size(), 1u);
}

}  // namespace
}  // namespace karvona
