// The requests of recording hands-free: the stops a recording makes by
// itself ("set-stop-conditions"), what happens when it stops
// ("set-when-stopped", "choose-finish-folder") and the folder its tracks
// went to ("open-export-folder").
#include "common/recorder_error.h"
#include "common/text.h"
#include "common/url.h"
#include "workspace/export_messages.h"
#include "workspace/view_controller.h"

namespace karvona {
namespace {

// A member of the body given as a boolean, else the current value.
bool flag(const Json& object, const char* key, bool current) {
    // Only a real JSON boolean counts: 1, "true" or null leaves `current` in force, just as a
    // missing key does.
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : current;
}

}  // namespace

// Starts from the stored conditions and overwrites only what the body names, so the page may send
// a single field: {"silence": {"seconds": 30}} changes silenceSeconds and keeps the other four
// values. The conditions are stored before publishState() runs, so the state is not published
// ahead of the change.
RequestResult ViewController::handleSetStopConditions(const Json& body) {
    StopConditions conditions = preferences_.stopConditions();
    if (const Json* player = objectMember(body, "player")) {
        conditions.player = flag(*player, "on", conditions.player);
        conditions.playerSeconds = integerMember(*player, "seconds").value_or(conditions.playerSeconds);
    }
    if (const Json* silence = objectMember(body, "silence")) {
        conditions.silence = flag(*silence, "on", conditions.silence);
        conditions.silenceSeconds = integerMember(*silence, "seconds").value_or(conditions.silenceSeconds);
        conditions.silenceDb = integerMember(*silence, "thresholdDb").value_or(conditions.silenceDb);
    }
    preferences_.setStopConditions(conditions);
    publishState();
    return handlePreferences(body);
}

// Gathers the changes in a copy of the settings and stores them with one call at the end. An
// action that is not in the list throws before that call, so a body with a bad action and a good
// format changes nothing.
RequestResult ViewController::handleSetWhenStopped(const Json& body) {
    FinishSettings settings = preferences_.finishSettings();
    if (auto key = stringMember(body, "action")) {
        auto action = Preferences::stopActionFor(*key);
        if (!action) throw RecorderError(_("Choose what happens when a recording stops from the list."));
        settings.action = *action;
    }
    if (auto format = stringMember(body, "format")) settings.format = *format;
    if (auto pattern = stringMember(body, "pattern")) settings.pattern = *pattern;
    // The folder itself comes only from the folder dialog; the page can
    // only go back to the default one.
    if (flag(body, "defaultFolder", false)) settings.folder.reset();
    preferences_.setFinishSettings(settings);
    publishState();
    return handlePreferences(body);
}

// Replies through `done` because the folder is known only when the dialog reports back. Each path
// calls `done` once, and the body is kept for the closing handlePreferences().
void ViewController::handleChooseFinishFolder(const Json& body, Reply done) {
    if (!env_.folderDialog) return done(RequestError{_(export_messages::kCancelled), export_messages::kCancelledCode});
    // Opens on the folder chosen before, else on the Music folder.
    env_.folderDialog->runFolderDialog(
        _("Folder for exported tracks"), preferences_.finishSettings().folder,
        whileAlive()([this, body, done = std::move(done)](std::optional<std::filesystem::path> chosen) {
            if (!chosen || chosen->empty() || !chosen->is_absolute())
                return done(RequestError{_("No folder was chosen; the tracks go where they went before."),
                                         export_messages::kCancelledCode});
            // Read again here, not kept from when the dialog opened: a format or action changed in
            // the meantime would otherwise be overwritten with its old value.
            FinishSettings settings = preferences_.finishSettings();
            // Works on the text of the path alone: /home/a/../b becomes /home/b without a look at
            // the disk, so symbolic links are not resolved.
            settings.folder = chosen->lexically_normal();
            // An exception here would leave the page without a reply, so it is turned into one.
            try {
                preferences_.setFinishSettings(settings);
            } catch (const std::exception& error) {
                return done(RequestError{error.what()});
            }
            publishState();
            done(handlePreferences(body));
        }));
}

RequestResult ViewController::handleOpenExportFolder(const Json&) {
    const auto folder = finishOutcome_ ? stringMember(*finishOutcome_, "folder") : std::nullopt;
    if (!folder) throw RecorderError(_("No tracks were exported by themselves since Karvona started."));
    env_.desktop->openURI(fileURL(*folder));
    return Json{{"ok", true}};
}

// Handlers in handlers_ return their result, while those in waitingHandlers_ take a Reply and may
// answer later. A handler that has to wait for the user, as the folder dialog does, belongs in the
// second table.
void ViewController::connectHandsFree() {
    handlers_["set-stop-conditions"] = &ViewController::handleSetStopConditions;
    handlers_["set-when-stopped"] = &ViewController::handleSetWhenStopped;
    waitingHandlers_["choose-finish-folder"] = &ViewController::handleChooseFinishFolder;
    handlers_["open-export-folder"] = &ViewController::handleOpenExportFolder;
    handlers_["schedules"] = &ViewController::handleSchedules;
    handlers_["set-schedule"] = &ViewController::handleSetSchedule;
    handlers_["delete-schedule"] = &ViewController::handleDeleteSchedule;
}

}  // namespace karvona
