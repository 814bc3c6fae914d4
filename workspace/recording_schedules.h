#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json_helpers.h"

namespace karvona {

// A recording that starts on its own: at a local date and time, once, daily
// or on chosen weekdays, from the automatic or a chosen source, for a
// duration or until the player stops, and maybe finished by itself. As kept
// in the schedule file and shown to the page:
//   {"id", "title", "date": "YYYY-MM-DD", "time": "HH:MM",
//    "repeat": "once" | "daily" | "weekdays", "days": [0 Sunday ... 6],
//    "source": "" (automatic) or a source id,
//    "stop": {"kind": "duration", "seconds"} | {"kind": "player"},
//    "finish": bool, "created", "handled"}
// "created" and "handled" are seconds since 1970: occurrences up to
// "handled" (the latest one started or reported missed) never start again,
// also when the clock is set back.
struct Schedule {
    enum class Repeat { Once, Daily, Weekdays };
    std::string id;
    std::string title;
    std::chrono::year_month_day date{};
    int hour = 0;
    int minute = 0;
    Repeat repeat = Repeat::Once;
    // Bit d set for weekday d (0 Sunday).
    unsigned days = 0;
    std::string source;
    // Seconds of audio to record, or none: until the player stops.
    std::optional<std::int64_t> durationSeconds;
    bool finish = false;
    double created = 0;
    double handled = 0;

    Json json() const;
};

// The shortest and longest duration a schedule records.
inline constexpr std::int64_t kShortestScheduledSeconds = 10;
inline constexpr std::int64_t kLongestScheduledSeconds = 24 * 3600;
// A start found later than this after its time is missed, never begun late.
inline constexpr double kScheduleStartGrace = 60;

// Reads a schedule from the page or the file; throws RecorderError with the
// text to show for a member that is missing or out of range. `id`, `created`
// and `handled` are taken as given.
Schedule readSchedule(const Json& value);

// The instant (seconds since 1970) at which the local clock shows the date
// and time: where the time occurs twice (the clock goes back), the first;
// where it is skipped (the clock goes forward), the moment of the jump.
double localInstant(std::chrono::year_month_day date, int hour, int minute);
// The first start of the schedule after `after`, none when there is no more.
std::optional<double> nextStart(const Schedule& schedule, double after);

// "Monday, 5 January 2026 at 07:30", in local time.
std::string spokenStart(double instant);

// The schedules of one user, in a file beside the preferences, written
// atomically on every change. A file that cannot be read is moved aside
// (kept, never overwritten) and notice() says where it went.
class RecordingSchedules {
public:
    explicit RecordingSchedules(std::filesystem::path file);

    void load();
    const std::vector<Schedule>& list() const { return schedules_; }
    // The message about a damaged file, "" when there was none.
    const std::string& notice() const { return notice_; }

    // Adds a schedule (no "id") or replaces the one of its id; made at
    // `now`. Throws RecorderError for an invalid schedule or unknown id, and
    // for a single start that is not in the future.
    Schedule put(const Json& value, double now);
    // Removes one; an unknown id is no error.
    void remove(const std::string& id);

    struct Start {
        Schedule schedule;
        double at = 0;
    };
    struct Miss {
        Schedule schedule;
        // The latest start missed and how many were.
        double at = 0;
        int count = 0;
    };
    struct Due {
        std::vector<Start> starts;
        std::vector<Miss> missed;
    };
    // What is due by `now`: starts less than the grace late, and the ones
    // missed. Both count as handled from then on; single schedules that are
    // done go. Saves when anything changed.
    Due take(double now);
    // The next start of any schedule after `now`.
    std::optional<double> next(double now) const;

private:
    void save() const;

    std::filesystem::path file_;
    std::vector<Schedule> schedules_;
    std::string notice_;
};

}  // namespace karvona
