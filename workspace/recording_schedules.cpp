/*
 * Keeps a list of timed recordings and works out on the local clock when each is due.
 * readSchedule() turns JSON into a checked Schedule, both for the file's entries in load() and for
 * a caller's value in put(), and nextStart() finds the starts from its date, time and repeat. The
 * handled mark of each schedule ties the rest together: take() moves it past the starts it reports
 * or counts as missed, and next() searches from it. load() has to run before the calls that change
 * the list, because save() writes the whole list in memory over the file.
 */
#include "workspace/recording_schedules.h"
#include "common/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <tuple>

#include "common/recorder_error.h"
#include "common/temp_files.h"
#include "common/uuid.h"

namespace karvona {
namespace {

using namespace std::chrono;

// The 120 here and the 100 of kMostSchedules are repeated in error texts, which must change with
// them.
constexpr std::size_t kLongestTitle = 120;
constexpr std::size_t kLongestSource = 256;
constexpr std::size_t kMostSchedules = 100;
// Named in the catalogue's language rather than the C library's, which a
// desktop that sets only LANGUAGE leaves in English.
constexpr const char* kDayNames[] = {N_("Sunday"),   N_("Monday"), N_("Tuesday"), N_("Wednesday"),
                                     N_("Thursday"), N_("Friday"), N_("Saturday")};
// N_() only marks the names for the catalogue; spokenStart() translates them with _() at run time.
// January is index 0 as in tm_mon, and Sunday above is index 0 as in tm_wday.
constexpr const char* kMonthNames[] = {N_("January"),   N_("February"), N_("March"),    N_("April"),
                                       N_("May"),       N_("June"),     N_("July"),     N_("August"),
                                       N_("September"), N_("October"),  N_("November"), N_("December")};

std::string twoDigits(unsigned n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Gives the form parseDate() reads back. The year needs no padding, since parseDate() accepts only
// 2000 to 2200.
std::string dateText(year_month_day date) {
    return std::to_string(static_cast<int>(date.year())) + "-" + twoDigits(static_cast<unsigned>(date.month())) + "-" +
           twoDigits(static_cast<unsigned>(date.day()));
}

// "2026-01-05", a real date between 2000 and 2200.
std::optional<year_month_day> parseDate(const std::string& text) {
    int y = 0;
    unsigned m = 0, d = 0;
    char end = 0;
    // The %c catches leftover text: a good date converts three fields, and a fourth means
    // something follows the day. The length and dash tests hold the fields in place, so "2026-1-5"
    // is refused.
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &end) != 3 || text[4] != '-' ||
        text[7] != '-')
        return std::nullopt;
    const year_month_day date{year{y}, month{m}, day{d}};
    // ok() refuses days the calendar lacks, such as 2026-02-30, which the scan lets through.
    if (!date.ok() || y < 2000 || y > 2200) return std::nullopt;
    return date;
}

// "07:30".
std::optional<std::pair<int, int>> parseTime(const std::string& text) {
    int h = -1, m = -1;
    char end = 0;
    if (text.size() != 5 || text[2] != ':' || std::sscanf(text.c_str(), "%2d:%2d%c", &h, &m, &end) != 2)
        return std::nullopt;
    if (h < 0 || h > 23 || m < 0 || m > 59) return std::nullopt;
    return std::pair{h, m};
}

using Civil = std::tuple<int, unsigned, unsigned, int, int>;

// Ordered from year down to minute, so comparing two tuples compares the times; localInstant()
// relies on that. Seconds are left out.
Civil civil(year_month_day date, int hour, int minute) {
    return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), hour,
            minute};
}

Civil localCivil(std::time_t t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    return {local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
            local.tm_hour, local.tm_min};
}

year_month_day localDate(double instant) {
    const auto t = static_cast<std::time_t>(std::floor(instant));
    std::tm local{};
    ::localtime_r(&t, &local);
    return year_month_day{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                          day{static_cast<unsigned>(local.tm_mday)}};
}

// Bit 0 of days is Sunday, as in c_encoding(). For Monday and Wednesday days is 2 + 8 = 10, and on
// a Monday 10 >> 1 is 5, whose lowest bit is set.
bool takesDay(const Schedule& schedule, year_month_day date) {
    if (date < schedule.date) return false;
    switch (schedule.repeat) {
        case Schedule::Repeat::Once: return date == schedule.date;
        case Schedule::Repeat::Daily: return true;
        case Schedule::Repeat::Weekdays: return (schedule.days >> weekday{sys_days{date}}.c_encoding()) & 1u;
    }
    return false;
}

std::string repeatName(Schedule::Repeat repeat) {
    switch (repeat) {
        case Schedule::Repeat::Daily: return "daily";
        case Schedule::Repeat::Weekdays: return "weekdays";
        case Schedule::Repeat::Once: break;
    }
    return "once";
}

// lstat() does not follow links, so a link that leads nowhere counts as an entry too. asideName()
// needs that, since a rename onto the link would replace it.
bool entryExists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Beside the file, under a name nothing else uses: "schedules.json" becomes
// "schedules.damaged-20260105-073000.json".
std::filesystem::path asideName(const std::filesystem::path& file) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string stem = file.stem().string() + ".damaged-" + stamp;
    std::filesystem::path aside = file.parent_path() / (stem + file.extension().string());
    // rename() replaces an existing target, so a name already taken within the same second gets
    // "-2", then "-3".
    for (int n = 2; entryExists(aside); ++n)
        aside = file.parent_path() / (stem + "-" + std::to_string(n) + file.extension().string());
    return aside;
}

}  // namespace

// Writes the members readSchedule() reads, so a member added to one belongs in the other as well.
// A schedule without a duration is written as one that stops with the player.
Json Schedule::json() const {
    Json dayList = Json::array();
    for (int d = 0; d < 7; ++d)
        if ((days >> d) & 1u) dayList.push_back(d);
    Json stop = durationSeconds ? Json{{"kind", "duration"}, {"seconds", *durationSeconds}} : Json{{"kind", "player"}};
    return Json{{"id", id},
                {"title", title},
                {"date", dateText(date)},
                {"time", twoDigits(static_cast<unsigned>(hour)) + ":" + twoDigits(static_cast<unsigned>(minute))},
                {"repeat", repeatName(repeat)},
                {"days", std::move(dayList)},
                {"source", source},
                {"stop", std::move(stop)},
                {"finish", finish},
                {"created", created},
                {"handled", handled}};
}

// Throws RecorderError at the first member it cannot accept. The id is copied unchecked, because
// its rule depends on the caller: put() takes an empty one as a new schedule, load() demands a
// valid UUID.
Schedule readSchedule(const Json& value) {
    if (!value.is_object()) throw RecorderError(_("A schedule is an object."));
    Schedule schedule;
    schedule.id = stringMember(value, "id").value_or("");
    schedule.title = stringMember(value, "title").value_or("");
    // Trimmed before the length is tested: "  News " becomes "News". A title of blanks alone
    // becomes empty, which is allowed.
    const auto first = schedule.title.find_first_not_of(" \t");
    schedule.title = first == std::string::npos
                         ? ""
                         : schedule.title.substr(first, schedule.title.find_last_not_of(" \t") - first + 1);
    if (schedule.title.size() > kLongestTitle ||
        std::any_of(schedule.title.begin(), schedule.title.end(), [](unsigned char c) { return c < 0x20; }))
        throw RecorderError(_("A schedule's name is one line of at most 120 characters."));
    auto date = parseDate(stringMember(value, "date").value_or(""));
    if (!date) throw RecorderError(_("Choose the day the recording starts."));
    schedule.date = *date;
    auto time = parseTime(stringMember(value, "time").value_or(""));
    if (!time) throw RecorderError(_("Choose the time the recording starts (hours and minutes)."));
    std::tie(schedule.hour, schedule.minute) = *time;

    const std::string repeat = stringMember(value, "repeat").value_or("once");
    if (repeat == "daily")
        schedule.repeat = Schedule::Repeat::Daily;
    else if (repeat == "weekdays")
        schedule.repeat = Schedule::Repeat::Weekdays;
    else if (repeat != "once")
        throw RecorderError(_("A schedule starts once, daily or on chosen weekdays."));
    if (schedule.repeat == Schedule::Repeat::Weekdays) {
        // Entries that are no day number from 0 to 6 are passed over, and a repeated day sets the
        // same bit again, so [1, 3, 3, 9] gives 2 | 8 = 10. The schedule is refused only when no
        // day is left.
        if (auto days = value.find("days"); days != value.end() && days->is_array())
            for (const Json& day : *days)
                if (auto d = integerValue(day); d && *d >= 0 && *d <= 6) schedule.days |= 1u << *d;
        if (!schedule.days) throw RecorderError(_("Choose at least one weekday."));
    }

    schedule.source = stringMember(value, "source").value_or("");
    if (schedule.source.size() > kLongestSource ||
        std::any_of(schedule.source.begin(), schedule.source.end(), [](unsigned char c) { return c < 0x20; }))
        throw RecorderError(_("Choose a source from the list."));

    const Json* stop = objectMember(value, "stop");
    const std::string kind = stop ? stringMember(*stop, "kind").value_or("") : "";
    if (kind == "duration") {
        auto seconds = integerMember(*stop, "seconds");
        if (!seconds || *seconds < kShortestScheduledSeconds || *seconds > kLongestScheduledSeconds)
            throw RecorderError(_("A scheduled recording lasts from 10 seconds to 24 hours."));
        schedule.durationSeconds = *seconds;
    } else if (kind != "player") {
        throw RecorderError(_("Choose how long the scheduled recording lasts."));
    }
    if (auto finish = value.find("finish"); finish != value.end() && finish->is_boolean())
        schedule.finish = finish->get<bool>();
    schedule.created = numberMember(value, "created").value_or(0);
    // Without a handled mark the search begins at the creation time, so starts from before the
    // schedule existed are not counted as missed.
    schedule.handled = numberMember(value, "handled").value_or(schedule.created);
    return schedule;
}

// Gives the first instant at which the local clock shows this minute or, if the clock skips it, a
// later one. In Berlin, 02:30 on 25 October 2026 comes at 00:30 and again at 01:30 UTC, and the
// earlier is taken. On 29 March 2026 the clock jumps from 02:00 to 03:00, so 02:30 gives 01:00
// UTC, when it shows 03:00.
double localInstant(year_month_day date, int hour, int minute) {
    const Civil wanted = civil(date, hour, minute);
    std::optional<std::time_t> first;
    std::time_t guesses[2] = {0, 0};
    for (int dst = 0; dst < 2; ++dst) {
        // A fresh tm for each try, because mktime() normalises the fields it is given. A daylight
        // saving flag that does not fit the day can shift the result, so a guess counts only if
        // localCivil() reads the wanted minute back from it.
        std::tm t{};
        t.tm_year = static_cast<int>(date.year()) - 1900;
        t.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
        t.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_isdst = dst;
        guesses[dst] = std::mktime(&t);
        if (localCivil(guesses[dst]) == wanted && (!first || guesses[dst] < *first)) first = guesses[dst];
    }
    if (first) return static_cast<double>(*first);
    // Skipped by the clock: the first second at which it shows a later time
    // lies between the two readings of the time.
    std::time_t lo = std::min(guesses[0], guesses[1]), hi = std::max(guesses[0], guesses[1]);
    // The search needs an upper end that does not read earlier than the wanted time. If neither
    // guess is one, a day after the lower guess serves.
    if (localCivil(hi) < wanted) hi = lo + 24 * 3600;
    // A middle that still reads too early is ruled out with everything before it; any other stays
    // as a candidate for hi. The loop ends when both meet at the first fitting second.
    while (lo < hi) {
        const std::time_t mid = lo + (hi - lo) / 2;
        if (localCivil(mid) < wanted)
            lo = mid + 1;
        else
            hi = mid;
    }
    return static_cast<double>(lo);
}

// The result is strictly later than after, so passing a start back in gives the following one. For
// a daily 07:30 and after at Monday 07:30, the loop tries Sunday, then Monday, which is equal and
// passed over, and returns Tuesday.
std::optional<double> nextStart(const Schedule& schedule, double after) {
    // The day before in local terms too: a start shortly after midnight UTC
    // may belong to the previous local date.
    year_month_day day = std::max(schedule.date, year_month_day{sys_days{localDate(after)} - days{1}});
    // The bound ends the search for a schedule that takes no day at all; chosen weekdays match
    // within a week. A distant first date costs no steps, since the loop begins there.
    for (int i = 0; i < 400; ++i, day = year_month_day{sys_days{day} + days{1}}) {
        if (!takesDay(schedule, day)) {
            if (schedule.repeat == Schedule::Repeat::Once && day > schedule.date) return std::nullopt;
            continue;
        }
        const double at = localInstant(day, schedule.hour, schedule.minute);
        if (at > after) return at;
        if (schedule.repeat == Schedule::Repeat::Once) return std::nullopt;
    }
    return std::nullopt;
}

// In English this gives, for example, "Monday, 5 January 2026 at 07:30". The numbered arguments
// let a translation change their order.
std::string spokenStart(double instant) {
    const auto t = static_cast<std::time_t>(std::floor(instant));
    std::tm local{};
    ::localtime_r(&t, &local);
    // TRANSLATORS: a start: %1$s the day of the week, %2$d the day of the month, %3$s the month, %4$d the year,
    // %5$s the hour and %6$s the minute, each in two digits.
    return formatText(_("%1$s, %2$d %3$s %4$d at %5$s:%6$s"), _(kDayNames[local.tm_wday]), local.tm_mday,
                      _(kMonthNames[local.tm_mon]), local.tm_year + 1900,
                      twoDigits(static_cast<unsigned>(local.tm_hour)), twoDigits(static_cast<unsigned>(local.tm_min)));
}

RecordingSchedules::RecordingSchedules(std::filesystem::path file) : file_(std::move(file)) {}

void RecordingSchedules::load() {
    schedules_.clear();
    notice_.clear();
    // No file means no schedules yet, which is not damage and leaves no notice.
    if (!entryExists(file_)) return;
    std::vector<Schedule> read;
    bool damaged = false;
    try {
        const Json document = parseBoundedJSON(readWholeFile(file_));
        // end() stands in for a document that is not an object, so the next test covers that case,
        // a missing list and a list of the wrong type.
        auto list = document.is_object() ? document.find("schedules") : document.end();
        if (list == document.end() || !list->is_array()) throw RecorderError(_("no list of schedules"));
        for (const Json& entry : *list) {
            try {
                Schedule schedule = readSchedule(entry);
                if (!isValidUUID(schedule.id)) throw RecorderError(_("no id"));
                read.push_back(std::move(schedule));
            } catch (const RecorderError&) {
                // The others still run; the file as it was is kept aside.
                damaged = true;
            }
        }
    } catch (const std::exception&) {
        // Reached when the document as a whole cannot be used, or when an entry fails with
        // something other than a RecorderError. Entries read before that stay in the list.
        damaged = true;
    }
    schedules_ = std::move(read);
    if (!damaged) return;
    const std::filesystem::path aside = asideName(file_);
    // The damaged file is moved away before anything is saved under its name. If that fails, the
    // return skips the save() below, which would write over the only copy.
    if (std::rename(file_.c_str(), aside.c_str()) != 0) {
        notice_ = formatText(_("The schedule file \u201c%s\u201d could not be read, nor moved aside. Schedules it "
                               "held do not run; look at the file, then set them again."),
                             file_.string());
        return;
    }
    notice_ = schedules_.empty()
                  ? formatText(_("The schedule file could not be read. It was kept as \u201c%s\u201d; set your "
                                 "schedules again."),
                               aside.string())
                  : formatText(_("The schedule file could not be read whole. It was kept as \u201c%s\u201d; the "
                                 "schedules that could be read run, set the others again."),
                               aside.string());
    // The rename took the file away, so the schedules that could be read need a new one to outlive
    // this run.
    if (!schedules_.empty()) save();
}

void RecordingSchedules::save() const {
    Json list = Json::array();
    for (const Schedule& schedule : schedules_) list.push_back(schedule.json());
    std::filesystem::create_directories(file_.parent_path());
    writeFileAtomically(file_, Json{{"version", 1}, {"schedules", std::move(list)}}.dump(2) + "\n");
}

Schedule RecordingSchedules::put(const Json& value, double now) {
    Schedule schedule = readSchedule(value);
    auto same = std::find_if(schedules_.begin(), schedules_.end(),
                             [&](const Schedule& s) { return !schedule.id.empty() && s.id == schedule.id; });
    if (!schedule.id.empty() && same == schedules_.end()) throw RecorderError(_("This schedule is no longer there."));
    // The limit holds for new schedules alone, so one of a full 100 can still be changed.
    if (schedule.id.empty()) {
        if (schedules_.size() >= kMostSchedules) throw RecorderError(_("Karvona keeps at most 100 schedules."));
        schedule.id = newUUID();
    }
    // A changed schedule counts its starts from now on.
    schedule.created = schedule.handled = now;
    // Tested before the list is touched, so a refused change leaves the earlier version of the
    // schedule in force.
    if (!nextStart(schedule, now)) throw RecorderError(_("Choose a start in the future."));
    if (same != schedules_.end())
        *same = schedule;
    else
        schedules_.push_back(schedule);
    save();
    return schedule;
}

void RecordingSchedules::remove(const std::string& id) {
    auto gone = std::remove_if(schedules_.begin(), schedules_.end(), [&](const Schedule& s) { return s.id == id; });
    // An unknown id is no error and causes no write.
    if (gone == schedules_.end()) return;
    schedules_.erase(gone, schedules_.end());
    save();
}

RecordingSchedules::Due RecordingSchedules::take(double now) {
    Due due;
    bool changed = false;
    for (Schedule& schedule : schedules_) {
        Miss miss{schedule, 0, 0};
        // Walks the starts from the handled mark up to now, oldest first. Those older than the
        // grace are counted as missed; the first within it is due and ends the walk. With a grace
        // of some minutes, a daily 07:30 last handled on Monday and looked at on Thursday at 07:30
        // gives one miss with count 2 and Wednesday as its time, and one start for Thursday.
        for (auto at = nextStart(schedule, schedule.handled); at && *at <= now; at = nextStart(schedule, *at)) {
            schedule.handled = *at;
            changed = true;
            if (now - *at <= kScheduleStartGrace) {
                due.starts.push_back({schedule, *at});
                break;
            }
            miss.at = *at;
            ++miss.count;
        }
        if (miss.count) {
            // Copied again because the walk has moved the handled mark since miss was made.
            miss.schedule = schedule;
            due.missed.push_back(std::move(miss));
        }
    }
    // A schedule with no start left, such as a single one just taken, leaves the list here. The
    // entries in due are copies and keep its data.
    const auto done = std::remove_if(schedules_.begin(), schedules_.end(),
                                     [](const Schedule& s) { return !nextStart(s, s.handled); });
    changed = changed || done != schedules_.end();
    schedules_.erase(done, schedules_.end());
    // The moved marks reach the file before the caller gets the starts, so a later launch does not
    // take the same ones again.
    if (changed) save();
    return due;
}

// Counts from the handled marks and not from the clock, so a start that has passed but was not yet
// taken is still returned and the result can lie in the past. Without any coming start it is
// empty.
std::optional<double> RecordingSchedules::next(double) const {
    std::optional<double> soonest;
    for (const Schedule& schedule : schedules_)
        if (auto at = nextStart(schedule, schedule.handled); at && (!soonest || *at < *soonest)) soonest = at;
    return soonest;
}

}  // namespace karvona
