// The source picker's requests: which programs could be recorded, and the
// saved choice.
#include "capture/capture_sources.h"
#include "common/text.h"
#include "common/recorder_error.h"
#include "workspace/view_controller.h"

namespace karvona {
namespace {

constexpr const char* kInvalidSource = N_("Choose a source from the list.");
// The limit counts bytes, because std::string::size does, so an id with characters outside ASCII
// reaches it in fewer than 256 characters.
constexpr std::size_t kSourceLengthLimit = 256;

Json entryObject(const CaptureSourceEntry& entry, const std::string& selected) {
    Json object{{"id", entry.id},
                {"name", entry.name},
                {"automatic", entry.automatic},
                {"browser", entry.browser},
                {"running", entry.running},
                {"playing", entry.playing},
                {"selected", entry.id == selected}};
    // The page gets no "icon" member at all for an entry without one, never an empty name.
    if (!entry.iconName.empty()) object["icon"] = entry.iconName;
    return object;
}

// Checks the form only, not whether such a program exists or runs. An empty id passes, since there
// is no byte to refuse.
bool isValidSource(const std::string& id) {
    if (id.size() > kSourceLengthLimit) return false;
    // The bytes are read unsigned so that UTF-8 bytes from 0x80 up pass. As signed values they
    // would be below 0x20 and be refused like a tab (0x09).
    for (unsigned char c : id)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

std::optional<std::string> ViewController::savedSource() const {
    auto saved = env_.defaults->string(kCaptureBundleIdentifierKey);
    if (isAutomaticSource(saved)) return std::nullopt;
    return saved;
}

void ViewController::handleSources(const Json&, Reply done) {
    // The listing completes on the service's thread; the reply is built on
    // the main loop, where the preference is read.
    env_.captureService->getShareableContent(
        [this, main = whileAlive(), done](std::variant<ShareableContent, PlatformError> result) {
            // The controller's members are touched only inside this posted task, not on the
            // service's thread.
            main.post([this, done, result = std::move(result)] {
                if (auto* error = std::get_if<PlatformError>(&result)) {
                    done(RequestError{formatText(_("Could not list the programs that play sound: %s"), error->what())});
                    return;
                }
                const std::optional<std::string> saved = savedSource();
                // An automatic choice is told to the page as an empty string, while the listing
                // below still gets the nullopt itself.
                const std::string selected = saved.value_or("");
                Json sources = Json::array();
                for (const CaptureSourceEntry& entry : listCaptureSources(std::get<ShareableContent>(result), saved))
                    sources.push_back(entryObject(entry, selected));
                done(Json{{"ok", true}, {"selected", selected}, {"sources", std::move(sources)}});
            });
        });
}

// The id is stored as it came, without looking it up in the current list, so a program that is not
// running can stay chosen.
RequestResult ViewController::handleSetSource(const Json& body) {
    auto id = stringMember(body, "id");
    if (!id || !isValidSource(*id)) return RequestError{_(kInvalidSource)};
    env_.defaults->setString(kCaptureBundleIdentifierKey, *id);
    return Json{{"ok", true}, {"selected", *id}};
}

}  // namespace karvona
