// Scheduled recordings: kept in their file, started while the application
// runs, reported when missed. The schedules' own times are checked against
// the wall clock at least every half minute, so that a clock that jumps or
// a computer that slept is noticed; a start found more than a minute late is
// missed and said so, never begun late. Requests: "schedules",
// "set-schedule", "delete-schedule".
#include <algorithm>
#include <cmath>

#include "capture/capture_sources.h"
#include "common/text.h"
#include "common/recorder_error.h"
#include "workspace/view_controller.h"

namespace karvona {
namespace {

// The longest the schedules go unchecked, so that clock changes and sleep
// are noticed in time.
constexpr double kScheduleRecheck = 30;
// How often a start that waits for an export looks again.
constexpr double kWaitingStartRecheck = 1;

std::string scheduleName(const Schedule& schedule) {
    return schedule.title.empty() ? std::string(_("The scheduled recording")) : inQuotes(schedule.title);
}

}  // namespace

void ViewController::loadSchedules() {
    if (env_.scheduleFile.empty()) return;
    schedules_ = std::make_unique<RecordingSchedules>(env_.scheduleFile);
    if (!env_.autostartFile.empty()) autostart_ = std::make_unique<AutostartEntry>(env_.autostartFile, env_.program);
    schedules_->load();
    if (!schedules_->notice().empty())
        notify({"schedule-file", _("Schedules could not be read"), schedules_->notice(), ""});
    checkSchedules();
}

void ViewController::keepAutostart() {
    if (autostart_) autostartProblem_ = autostart_->keep(schedules_ && !schedules_->list().empty());
}

void ViewController::checkSchedules() {
    if (!schedules_) return;
    const double now = env_.loop->wallClock();
    if (waitingStart_) {
        if (!exportControl_ && !exportRequestActive_ && !isBusy_) {
            auto start = std::move(*waitingStart_);
            waitingStart_.reset();
            startScheduled(start);
        } else if (now - waitingStart_->at > kScheduleStartGrace) {
            reportMissed(waitingStart_->schedule, waitingStart_->at, 1, _("An export was still running."));
            waitingStart_.reset();
        }
    }
    RecordingSchedules::Due due;
    try {
        due = schedules_->take(now);
    } catch (const std::exception& error) {
        // What was due still starts; the file is written again next time.
        notify({"schedule-file", _("Schedules could not be saved"), error.what(), ""});
    }
    for (const auto& miss : due.missed)
        reportMissed(miss.schedule, miss.at, miss.count,
                     _("Karvona was not running then, or the computer was asleep."));
    for (const auto& start : due.starts) {
        if (isBusy_ || waitingStart_)
            reportMissed(start.schedule, start.at, 1, _("Another recording was running."));
        else if (exportControl_ || exportRequestActive_)
            waitingStart_ = start;
        else
            startScheduled(start);
    }
    keepAutostart();
    armScheduleTimer();
    if (!due.missed.empty() || !due.starts.empty()) publishState();
}

void ViewController::armScheduleTimer() {
    if (scheduleTimer_) env_.loop->cancel(scheduleTimer_);
    scheduleTimer_ = 0;
    if (!schedules_) return;
    const double now = env_.loop->wallClock();
    auto next = schedules_->next(now);
    if (!next && !waitingStart_) return;
    double delay = next ? std::clamp(*next - now, 0.0, kScheduleRecheck) : kScheduleRecheck;
    if (waitingStart_) delay = std::min(delay, kWaitingStartRecheck);
    scheduleTimer_ = env_.loop->postAfter(delay, whileAlive()([this] {
                                              scheduleTimer_ = 0;
                                              checkSchedules();
                                          }));
}

void ViewController::startScheduled(const RecordingSchedules::Start& start) {
    const Schedule& schedule = start.schedule;
    SessionPlan plan;
    plan.source = schedule.source;
    plan.limitSeconds = schedule.durationSeconds.value_or(0);
    plan.stopOnPlayer = !schedule.durationSeconds.has_value();
    plan.whenStopped = schedule.finish ? StopAction::SplitAndExport : StopAction::Keep;
    plan.title = schedule.title;
    plan.scheduleId = schedule.id;
    scheduleAnnounced_ = false;
    startRecording({}, std::move(plan));
}

void ViewController::announceScheduled(const AudioStats& stats) {
    if (plan_.scheduleId.empty() || scheduleAnnounced_ || !current_) return;
    scheduleAnnounced_ = true;
    const std::string id = stringMember(*current_, "id").value_or("");
    const std::string title = inQuotes(stringMember(*current_, "title").value_or(""));
    // The browser must be playing; until it does, the recording waits for it
    // as Record does.
    // TRANSLATORS: %1$s is the recording's title in quotation marks, %2$s a browser.
    const std::string body = stats.frames > 0 ? formatText(_("%1$s is recording from %2$s."), title, browserName())
                                              : formatText(_("%1$s has started and waits for %2$s to play. It records "
                                                             "as soon as sound arrives."),
                                                           title, browserName());
    notify({"schedule-" + plan_.scheduleId, _("Scheduled recording started"), body, id});
}

void ViewController::reportMissed(const Schedule& schedule, double at, int count, const std::string& reason) {
    const std::string when = spokenStart(at);
    // TRANSLATORS: %1$s is the schedule's title in quotation marks, %2$s when it was due.
    std::string text = formatText(_("Missed: %1$s on %2$s."), scheduleName(schedule), when);
    if (count > 1)
        // TRANSLATORS: %1$s is the schedule's title in quotation marks, %2$d how often it was missed, %3$s when
        // it was last due.
        text = formatText(
            P_("Missed: %1$s %2$d time, the last on %3$s.", "Missed: %1$s %2$d times, the last on %3$s.", count),
            scheduleName(schedule), count, when);
    missed_.push_back(Json{{"id", schedule.id},
                           {"title", schedule.title},
                           {"at", at * 1000.0},
                           {"count", count},
                           {"message", text + " " + reason}});
    notify({"missed-" + schedule.id, _("Scheduled recording missed"), text + " " + reason, ""});
}

Json ViewController::schedulesReply() const {
    Json list = Json::array();
    if (schedules_)
        for (const Schedule& schedule : schedules_->list()) {
            Json entry = schedule.json();
            auto next = nextStart(schedule, schedule.handled);
            entry["next"] = next ? Json(*next * 1000.0) : Json(nullptr);
            list.push_back(std::move(entry));
        }
    std::string notice = schedules_ ? schedules_->notice() : std::string();
    if (!autostartProblem_.empty()) notice += (notice.empty() ? "" : " ") + autostartProblem_;
    return Json{{"ok", true},
                {"available", schedules_ != nullptr},
                {"schedules", std::move(list)},
                {"missed", missed_},
                {"notice", notice},
                {"autostart", autostart_ && schedules_ && !schedules_->list().empty() && autostartProblem_.empty()}};
}

RequestResult ViewController::handleSchedules(const Json&) { return schedulesReply(); }

RequestResult ViewController::handleSetSchedule(const Json& body) {
    if (!schedules_) throw RecorderError(_("Scheduled recordings are not available here."));
    const Json* schedule = objectMember(body, "schedule");
    if (!schedule) throw RecorderError(_("A schedule is an object."));
    schedules_->put(*schedule, env_.loop->wallClock());
    keepAutostart();
    armScheduleTimer();
    return schedulesReply();
}

RequestResult ViewController::handleDeleteSchedule(const Json& body) {
    if (!schedules_) throw RecorderError(_("Scheduled recordings are not available here."));
    schedules_->remove(stringMember(body, "id").value_or(""));
    keepAutostart();
    armScheduleTimer();
    return schedulesReply();
}

}  // namespace karvona
