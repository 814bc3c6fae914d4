// What the workspace controller pushes to the page and to the extension.
#include "workspace/view_controller.h"

#include <cmath>
#include <mutex>

namespace karvona {

// A failed delivery is logged once, and again only when deliveries work
// again or fail for another reason: without the extension's relay (no
// browser with it runs) every status would fail alike, twice a second
// while recording. Completions may come on any thread.
struct DeliveryReport {
    explicit DeliveryReport(Log* log) : log(log) {}

    void delivered(const std::optional<std::string>& error) {
        std::lock_guard lock(mutex);
        if (error == failing) return;
        if (log && error) log->write(LogLevel::Error, "ToolbarStatus", "Status delivery failed: " + *error);
        if (log && !error) log->write(LogLevel::Default, "ToolbarStatus", "Status delivery works again.");
        failing = error;
    }

    Log* log;
    std::mutex mutex;
    std::optional<std::string> failing;
};

namespace {

constexpr const char* kChangeScript = "window.dispatchEvent(new Event('karvonachange'))";  // not translated: a script
constexpr const char* kLibraryChangeScript =
    "window.dispatchEvent(new Event('karvonalibrarychange'))";  // not translated: a script
// A page that heard nothing new for this long still gets a reading.
constexpr double kMeterRepeatSeconds = 1.0;

// What the page's meter shows of a reading: peak and RMS to a tenth of a
// dB, the bars in its steps of 1/400, the state and the clip warning.
std::string shownMeter(const Json& reading) {
    auto number = [](const Json& value, double scale) {
        return std::to_string(value.is_number() ? std::lround(value.get<double>() * scale) : 0);
    };
    std::string key = reading.value("state", "") + (reading.value("peakWarn", false) ? "!" : "") + " " +
                      number(reading.value("peakDb", Json()), 10) + " " + number(reading.value("rmsDb", Json()), 10);
    if (const auto bands = reading.find("bands"); bands != reading.end() && bands->is_array())
        for (const Json& band : *bands) key += " " + number(band, 400);
    return key;
}

}  // namespace

std::string stateName(SessionState state) {
    switch (state) {
        case SessionState::Starting: return "starting";
        case SessionState::Recording: return "recording";
        case SessionState::Stopping: return "stopping";
        case SessionState::Idle: break;
    }
    return "idle";
}

Json ViewController::statusSnapshot() const {
    Json status{{"ok", true},
                {"state", stateName(state_)},
                {"preferences", preferences_.preferencesSnapshot()},
                {"error", errorMessage_},
                {"errorCode", errorCode()},
                {"exporting", exportControl_ != nullptr}};
    // Which program a running session records, once it is known.
    if (state_ == SessionState::Recording || state_ == SessionState::Stopping) {
        Json source{{"automatic", recorder_->automaticSource()}};
        if (recorder_->sourceName()) source["name"] = *recorder_->sourceName();
        status["source"] = std::move(source);
    }
    if (auto shortcut = globalShortcutStatus()) status["globalShortcut"] = std::move(*shortcut);
    if (finishOutcome_) status["finish"] = *finishOutcome_;
    if (current_) {
        // A finished recording's envelope can be long; it is never sent, so
        // it is not copied either.
        Json session = Json::object();
        for (const auto& [key, value] : current_->items())
            if (key != "envelope") session[key] = value;
        auto limit = isBusy_ ? activeLimit_ : preferences_.autoStopSeconds();
        session["durationLimitSeconds"] = limit ? Json(*limit) : Json(nullptr);
        // Which tab-only recording of the extension's this is, so that it
        // knows when its recording is over.
        if (isBusy_ && recordedTab_) session["tab"] = Json{{"token", recordedTab_->token}};
        status["session"] = std::move(session);
    }
    return status;
}

void ViewController::publishState() {
    // A hidden page is told once, when it is shown again.
    if (web_ && web_->isPageVisible())
        web_->evaluateJavaScript(kChangeScript);
    else if (web_)
        pageChangePending_ = true;

    std::string id = current_ ? stringMember(*current_, "id").value_or("") : "";
    std::string key = stateName(state_) + ":" + id;
    if (key != publishedLibraryState_) {
        publishedLibraryState_ = key;
        if (web_) web_->evaluateJavaScript(kLibraryChangeScript);
    }

    if (!env_.messenger) return;
    if (!deliveryReport_) deliveryReport_ = std::make_shared<DeliveryReport>(env_.log);
    env_.messenger->dispatchMessage(
        "state", kExtensionIdentifier, Json{{"status", withoutNulls(statusSnapshot())}},
        [report = deliveryReport_](std::optional<std::string> error) { report->delivered(error); });
}

void ViewController::publishMeter() {
    if (state_ != SessionState::Recording || !current_) return;
    auto id = stringMember(*current_, "id");
    if (!id) return;

    auto& meter = recorder_->meter();
    Json object = meterObject(meter.snapshot(), meter.now());
    object["sessionId"] = *id;

    // Nobody sees the page's meter while it is hidden; the toolbar's popup
    // has a stream of its own. A reading the page would draw as the last
    // one is not sent, but for one a second.
    const std::string shown = shownMeter(object);
    const double now = env_.loop->monotonic();
    const bool news = shown != pageMeterShown_ || now - pageMeterSent_ >= kMeterRepeatSeconds;
    if (web_ && web_->isPageVisible() && news) {
        pageMeterShown_ = shown;
        pageMeterSent_ = now;
        try {
            web_->evaluateJavaScript(
                "window.dispatchEvent(new CustomEvent('karvonameter',{detail:" + compactJSON(object) + "}))");
        } catch (const std::exception&) {
            // Unserialisable readings skip the page event only.
        }
    }
    if (env_.messenger)
        env_.messenger->dispatchMessage("meter", kExtensionIdentifier, Json{{"meter", object}}, nullptr);
}

void ViewController::pageVisibilityChanged(bool visible) {
    pageMeterShown_.clear();
    if (!visible || !pageChangePending_ || !web_) return;
    pageChangePending_ = false;
    web_->evaluateJavaScript(kChangeScript);
}

}  // namespace karvona
