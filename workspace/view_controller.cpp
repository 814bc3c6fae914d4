/*
 * Hosts the workspace page and answers its requests. A script message is accepted only from the
 * main frame at the expected address, then posted to the main loop and looked up by its type in
 * one of two tables: plain handlers return their result, waiting handlers get a reply function to
 * call later. Slow library work goes to background jobs or to a queue kept per document, and its
 * result is posted back to the main loop. The view must be loaded before requests that need the
 * library can succeed, because loading opens it.
 */
#include "workspace/view_controller.h"
#include "common/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "common/recorder_error.h"
#include "library/envelope.h"
#include "common/url.h"

namespace karvona {
namespace {

constexpr const char* kUnsupported = N_("Unsupported workspace request.");
constexpr const char* kPageMissing = N_("The recordings workspace is missing from the app bundle.");
constexpr const char* kClearingRefused = N_("Finish recording, exporting or identifying before clearing the library.");
constexpr const char* kContentProcessStopped = N_("The system WebKit content process stopped. Try Reload workspace.");

const Json kOK = Json{{"ok", true}};

// The largest envelope a page can ask for; far beyond any screen.
constexpr std::int64_t kMostDrawingColumns = 1 << 20;

// "envelopeColumns": the page only draws the envelope, this many levels
// wide at most; 0 leaves it out.
std::optional<std::size_t> drawingColumns(const Json& body) {
    // A missing or negative number gives nullopt, which leaves the document as it is. That differs
    // from 0, which asks for the document without its envelope.
    auto columns = integerMember(body, "envelopeColumns");
    if (!columns || *columns < 0) return std::nullopt;
    // Limited before the cast, so 5000000 becomes 1048576.
    return static_cast<std::size_t>(std::min(*columns, kMostDrawingColumns));
}

// A document in a reply to a request that named "envelopeColumns".
Json forDrawing(Json document, const Json& body) {
    auto columns = drawingColumns(body);
    if (!columns || !document.is_object()) return document;
    auto envelope = document.find("envelope");
    if (envelope == document.end()) {
        document["envelopeLength"] = 0;
        return document;
    }
    // The length has to be taken before the envelope is removed or reduced. Of 10000 levels drawn
    // at 800 columns, the page still learns that there were 10000.
    document["envelopeLength"] = envelope->is_array() ? envelope->size() : 0;
    if (*columns == 0)
        document.erase(envelope);
    else
        *envelope = downsampledEnvelope(*envelope, *columns);
    return document;
}

// stat follows symbolic links, so a link to a regular file counts; a folder, a missing file or a
// failed call gives false.
bool isRegularFile(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// preferences_ and documents_ are built from env_, and members are initialised in the order the
// class declares them. env_ therefore has to stay declared before both.
ViewController::ViewController(ViewControllerEnvironment environment)
    : env_(std::move(environment)), preferences_(*env_.defaults), documents_(env_.runInBackground) {
    PreferenceStore* defaults = env_.defaults;
    // The browser a toolbar start came from, or a schedule's own source.
    recorder_ = std::make_unique<BrowserRecorder>(*env_.captureService, *env_.loop, [this, defaults] {
        // Evaluated whenever the recorder asks, not once at construction. The browser comes first,
        // then the plan's source, and the stored preference only when neither is set, so a choice
        // saved by handleSetSource does not override the other two.
        if (startBrowser_) return startBrowser_;
        return plan_.source ? plan_.source : defaults->string(kCaptureBundleIdentifierKey);
    });
    // Every request type the page may send; those not served here yet answer
    // like an unknown type.
    handlers_["start"] = &ViewController::handleStart;
    handlers_["stop"] = &ViewController::handleStop;
    handlers_["export-status"] = &ViewController::handleExportStatus;
    handlers_["cancel-export"] = &ViewController::handleCancelExport;
    // Types in this table answer through the reply function they are given, possibly after the
    // handler has returned. A type belongs in one table only: handleWorkspaceRequest looks here
    // first and would never reach a second entry in handlers_.
    waitingHandlers_["export"] = &ViewController::handleExport;
    waitingHandlers_["preview"] = &ViewController::handlePreview;
    waitingHandlers_["identify"] = &ViewController::handleIdentify;
    handlers_["cancel-identification"] = &ViewController::handleCancelIdentification;
    handlers_["open-identification-link"] = &ViewController::handleOpenIdentificationLink;
    waitingHandlers_["identify-online"] = &ViewController::handleIdentifyOnline;
    handlers_["identification-settings"] = &ViewController::handleIdentificationSettings;
    handlers_["set-identification-settings"] = &ViewController::handleSetIdentificationSettings;
    handlers_["status"] = &ViewController::handleStatus;
    handlers_["preferences"] = &ViewController::handlePreferences;
    waitingHandlers_["list"] = &ViewController::handleList;
    waitingHandlers_["get"] = &ViewController::handleGet;
    waitingHandlers_["update"] = &ViewController::handleUpdate;
    waitingHandlers_["delete"] = &ViewController::handleDelete;
    handlers_["sample"] = &ViewController::handleSample;
    waitingHandlers_["library-storage"] = &ViewController::handleLibraryStorage;
    waitingHandlers_["prepare-library-clear"] = &ViewController::handlePrepareLibraryClear;
    handlers_["cancel-library-clear"] = &ViewController::handleCancelLibraryClear;
    waitingHandlers_["clear-library"] = &ViewController::handleClearLibrary;
    handlers_["set-export-bitrate"] = &ViewController::handleSetExportBitrate;
    handlers_["select-duration"] = &ViewController::handleSelectDuration;
    handlers_["permissions"] = &ViewController::handlePermissions;
    waitingHandlers_["sources"] = &ViewController::handleSources;
    handlers_["set-source"] = &ViewController::handleSetSource;
    connectDesktop();
    // Tracks from the player and from silence, and their pictures.
    waitingHandlers_["suggest-tracks"] = &ViewController::handleSuggestTracks;
    waitingHandlers_["set-track-art"] = &ViewController::handleSetTrackArt;
    handlers_["artwork"] = &ViewController::handleArtwork;
    waitingHandlers_["export-all"] = &ViewController::handleExportAll;
    connectHandsFree();
}

// The body runs before the members are destroyed, so whoever shares the flag reads false from then
// on.
ViewController::~ViewController() { *alive_ = false; }

// MARK: Hosting the page

std::optional<std::filesystem::path> ViewController::workspacePage() const {
    // Looked up on the disk at each call, so a page that disappears while the program runs is
    // noticed at the next request or reload.
    auto page = env_.resourceDirectory / "Flow" / "editor.html";  // not translated: a folder
    if (!isRegularFile(page)) return std::nullopt;
    return page;
}

// Needs web_ to be set already; loadView creates it first.
void ViewController::loadWorkspacePage() {
    auto page = workspacePage();
    if (!page) {
        showWorkspaceFailure(_(kPageMissing));
        return;
    }
    web_->loadFileURL(workspacePageURL(*page), fileURL(page->parent_path()));
}

// The page reads its language from the address: the first of the user's
// that it has a catalogue of, and the locale of numbers and dates.
std::string ViewController::workspacePageURL(const std::filesystem::path& page) const {
    // The names end up in a file path and in an address. With only letters, digits, "_" and "-"
    // they can neither leave the "locale" folder nor need escaping: "pt-BR" passes, while "../x"
    // and "de_DE.UTF-8" fail on their dots.
    auto plain = [](const std::string& name) {
        return !name.empty() && name.size() < 40 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '_' || c == '-';
        });
    };
    std::string query;
    // The whole name has to match a catalogue file. With "pt-BR" and "de" in the list and only
    // de.js in the folder, the result is "?lang=de"; "pt" is not tried unless it is listed itself.
    for (const auto& language : env_.languages) {
        if (!plain(language)) continue;
        if (isRegularFile(page.parent_path() / "locale" / (language + ".js"))) {
            query = "?lang=" + language;
            break;
        }
    }
    // The locale is added even when no catalogue matched: "?lang=de&locale=de_DE" with one,
    // "?locale=de_DE" without.
    if (plain(env_.formatLocale)) query += (query.empty() ? "?locale=" : "&locale=") + env_.formatLocale;
    return fileURL(page) + query;
}

// The order matters. The web view comes first because a failure to open the library is shown in
// it, and the library comes before the steps that use it. When opening fails, library_ stays unset
// and requests that need it are answered with requireLibrary's error.
void ViewController::loadView() {
    web_ = env_.makeWebView(*this);
    hookUpCapture();
    try {
        library_ = env_.openLibrary();
    } catch (const std::exception& error) {
        errorMessage_ = error.what();
        showWorkspaceFailure(errorMessage_);
        return;
    }
    recorder_->stagingFolder = library_->stagingFolder();
    // After the recovery has set up how damaged documents are told.
    beginLaunchRecovery();
    warmLibraryList();
    loadSchedules();
    loadWorkspacePage();
}

// The page asks for the list once it has started, a while after this: the
// list's cache and the documents are read meanwhile, so that its listing
// only has to look whether anything changed. A failure here is the page's
// own listing's to report.
void ViewController::warmLibraryList() {
    // The job shares the library and not the controller, so it may still be reading when the
    // controller is destroyed.
    runInBackground([library = library_] {
        try {
            library->listingJSON();
        } catch (const std::exception&) {
        }
    });
}

// Without a background runner the job has finished by the time this returns. Callers must
// therefore not hold a lock the job needs or rely on code after the call running first.
void ViewController::runInBackground(std::function<void()> job) {
    if (env_.runInBackground)
        env_.runInBackground(std::move(job));
    else
        job();
}

// Each callback goes through whileAlive, because it uses `this` and could otherwise be called
// after the controller has gone.
void ViewController::hookUpCapture() {
    recorder_->onFailure = whileAlive()([this](std::exception_ptr error) { recordingInterrupted(error); });
    recorder_->onSourceChange = whileAlive()([this] { sourceChanged(); });
    recorder_->onApplicationAttached =
        whileAlive()([this](const CaptureApplication& client) { followMediaPlayer(client); });
}

void ViewController::showWorkspaceFailure(const std::string& reason) {
    if (!web_) return;
    web_->addFailureView(formatText(_("Could not load your recordings workspace.\n%s"), reason),
                         whileAlive()([this] { reloadWorkspace(); }));
}

void ViewController::reloadWorkspace() {
    if (!web_) return;
    web_->removeFailureViews();
    auto page = workspacePage();
    if (!page) return;
    web_->loadFileURL(workspacePageURL(*page), fileURL(page->parent_path()));
}

// True lets the navigation happen. Local files and generated downloads pass, so a link to an https
// address does not replace the workspace.
bool ViewController::decidePolicyForNavigation(const std::string& url) {
    if (urlScheme(url) == "file") return true;
    // Only the exact lower-case scheme: generated downloads use blob: links.
    return url.rfind("blob:", 0) == 0;
}

void ViewController::webContentProcessDidTerminate() { showWorkspaceFailure(_(kContentProcessStopped)); }
void ViewController::didFailNavigation(const std::string& errorText) { showWorkspaceFailure(errorText); }
void ViewController::didFailProvisionalNavigation(const std::string& errorText) { showWorkspaceFailure(errorText); }

// MARK: The request channel

void ViewController::didReceiveScriptMessage(ScriptMessage message, ScriptReply reply) {
    // Holds `reply` by reference, so it may be used only until `reply` is moved into the posted
    // task below.
    auto refuse = [&] { reply(std::nullopt, std::string(_(kUnsupported))); };
    // A frame embedded in the page gets the same refusal as an unknown type.
    if (!message.isMainFrame) return refuse();

    auto page = workspacePage();
    if (!page) return refuse();
    // The address the page was loaded at, with the language it was given.
    auto frame = standardizedFileURL(message.frameURL);
    // Built anew for each message, so it must come out as it did when the page was loaded. If the
    // languages or catalogue files changed in between, the address would differ and the page's
    // requests would be refused until it is loaded again.
    auto expected = standardizedFileURL(workspacePageURL(*page));
    if (!frame || !expected || *frame != *expected) return refuse();

    if (!message.body.is_object()) return refuse();
    auto type = stringMember(message.body, "type");
    if (!type) return refuse();
    // Reached only by a well-formed message from the page itself, so refused messages do not count
    // as a sign that it is listening.
    pageIsListening();

    // The type was copied out before the body is moved here. The handler runs in a later task and
    // not inside the web view's callback.
    postToMain([this, type = *type, body = std::move(message.body), reply = std::move(reply)] {
        handleWorkspaceRequest(type, body, [reply](RequestResult result) {
            // The page's reply has two places, value and error, and exactly one of them is filled.
            if (auto* value = std::get_if<ReplyValue>(&result))
                reply(std::move(*value), std::nullopt);
            else
                reply(std::nullopt,
                      ScriptError(std::get<RequestError>(result).message, std::get<RequestError>(result).code));
        });
    });
}

void ViewController::handleWorkspaceRequest(const std::string& type, const Json& body,
                                            std::function<void(RequestResult)> done) {
    // The waiting table is tried first, then the plain one; a type in neither ends at
    // handleUnsupported.
    if (auto waiting = waitingHandlers_.find(type); waiting != waitingHandlers_.end()) {
        // Exactly one reply, also when the handler fails before it could answer.
        auto answered = std::make_shared<bool>(false);
        // Copies of this function share one flag, so an answer through one copy silences the
        // others. The flag has no lock: handlers that work on another thread have to post back to
        // the main loop before they reply.
        Reply once = [answered, done = std::move(done)](RequestResult result) {
            if (*answered) return;
            *answered = true;
            done(std::move(result));
        };
        try {
            (this->*(waiting->second))(body, once);
        } catch (const std::exception& error) {
            // If the handler had already answered before it threw, this second answer is dropped.
            once(RequestError{error.what()});
        }
        return;
    }
    auto it = handlers_.find(type);
    Handler handler = it == handlers_.end() ? &ViewController::handleUnsupported : it->second;
    RequestResult result;
    try {
        result = (this->*handler)(body);
    } catch (const std::exception& error) {
        result = RequestError{error.what()};
    }
    // Called outside the try block, so that an exception from delivering the reply is not mistaken
    // for a failed handler and answered a second time.
    done(std::move(result));
}

std::vector<std::string> ViewController::requestTypes() const {
    std::vector<std::string> types;
    for (const auto& entry : handlers_) types.push_back(entry.first);
    for (const auto& entry : waitingHandlers_) types.push_back(entry.first);
    return types;
}

// Throws until loadView has opened the library, and for good if that failed. Handlers also call it
// just for this check before they copy library_ into a job.
RecordingLibrary& ViewController::requireLibrary() const {
    if (!library_) throw RecorderError(_(kLibraryUnavailable));
    return *library_;
}

// True means that clearing has to wait. The answer can change at any moment, so it is asked again
// at each step: for the storage summary, when clearing is prepared and when it is carried out.
bool ViewController::clearingGuard() const {
    return isBusy_ || exportControl_ || exportRequestActive_ || !identificationRequests_.empty() || recoveryRunning_;
}

RequestResult ViewController::handleUnsupported(const Json&) { return RequestError{_(kUnsupported)}; }

RequestResult ViewController::handleStatus(const Json&) { return statusSnapshot(); }

// The reply is the status after the call, so the page reads from its state and error fields what
// came of the request.
RequestResult ViewController::handleStart(const Json&) {
    startRecording();
    return statusSnapshot();
}

RequestResult ViewController::handleStop(const Json&) {
    stopRecording();
    return statusSnapshot();
}

RequestResult ViewController::handlePreferences(const Json&) {
    return Json{{"ok", true}, {"preferences", preferences_.preferencesSnapshot()}};
}

// A long library takes a while to list, so the reply comes from the
// workers; listings of unchanged documents are answered from the index.
void ViewController::handleList(const Json&, Reply done) {
    requireLibrary();
    runInBackground([main = whileAlive(), library = library_, done = std::move(done)]() mutable {
        RequestResult result;
        try {
            // The listing is passed on as the text the library produced.
            result = ReplyValue::fromText(library->listingJSON());
        } catch (const std::exception& error) {
            result = RequestError{error.what()};
        }
        main.post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    });
}

// The work may run on a worker, so the callers here give it the library and copied values and
// never `this`. An exception becomes an error reply, and either way `done` is called on the main
// loop.
void ViewController::onDocument(const std::string& id, std::function<RequestResult()> work, Reply done) {
    documents_.run(id, [main = whileAlive(), work = std::move(work), done = std::move(done)]() mutable {
        RequestResult result;
        try {
            result = work();
        } catch (const std::exception& error) {
            result = RequestError{error.what()};
        }
        main.post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    });
}

void ViewController::handleGet(const Json& body, Reply done) {
    requireLibrary();
    const std::string id = stringMember(body, "id").value_or("");
    onDocument(
        id,
        [library = library_, id, columns = drawingColumns(body)]() -> RequestResult {
            if (columns) return library->readMetadataForDrawing(id, *columns);
            return library->readMetadata(id);
        },
        std::move(done));
}

void ViewController::handleUpdate(const Json& body, Reply done) {
    requireLibrary();
    const std::string id = stringMember(body, "id").value_or("");
    // The pointer leads into `body`, which the caller owns and which may be gone when the job
    // runs. The job therefore copies the changes; without a "session" object it passes on an empty
    // one.
    const Json* changes = objectMember(body, "session");
    onDocument(
        id,
        [library = library_, id, changes = changes ? *changes : Json::object(), body]() -> RequestResult {
            return forDrawing(library->updateMetadata(id, changes), body);
        },
        std::move(done));
}

void ViewController::handleDelete(const Json& body, Reply done) {
    std::string id = stringMember(body, "id").value_or("");
    // An export in progress blocks deletion of every recording, not just the exported one. The
    // test on current_ refuses only while busy, so the last recording can be deleted once it has
    // finished.
    if (exportControl_) throw RecorderError(_("Wait for the export to finish before deleting recordings."));
    if (current_ && stringMember(*current_, "id") == id && isBusy_)
        throw RecorderError(_("Stop this recording before deleting it."));
    requireLibrary();
    // After the document's earlier requests, so that none writes it again.
    onDocument(
        id,
        [library = library_, id]() -> RequestResult {
            library->deleteRecording(id);
            return kOK;
        },
        std::move(done));
}

RequestResult ViewController::handleSample(const Json& body) {
    return forDrawing(requireLibrary().addSampleRecording(), body);
}

// Every file of the library is looked at: on a worker, as the listing is.
void ViewController::handleLibraryStorage(const Json&, Reply done) {
    requireLibrary();
    // `this` is used only by the task posted back, which runs only while the
    // controller is alive.
    runInBackground([this, main = whileAlive(), library = library_, done = std::move(done)]() mutable {
        // Failure is told by the empty summary and not by the text, because an exception's message
        // may itself be empty.
        std::optional<Json> summary;
        std::string failure;
        try {
            summary = RecordingLibrary::storageSummary(library->storedFiles());
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // clearingGuard reads the controller's own state, so "canClear" is added here on the main
        // loop and not by the worker.
        main.post([this, done = std::move(done), summary = std::move(summary), failure]() mutable {
            if (!summary) return done(RequestError{failure});
            (*summary)["canClear"] = !clearingGuard();
            done(std::move(*summary));
        });
    });
}

// Unlike onDocument, this runs the work on the main loop, so it may use the controller's members.
// It should stay short, since the page's other requests wait for the same loop.
void ViewController::afterDocuments(std::function<RequestResult()> work, Reply done) {
    documents_.runAlone(
        [main = whileAlive(), work = std::move(work), done = std::move(done)](std::function<void()> finished) mutable {
            main.post([work = std::move(work), done = std::move(done), finished = std::move(finished)]() mutable {
                RequestResult result;
                try {
                    result = work();
                } catch (const std::exception& error) {
                    result = RequestError{error.what()};
                }
                // Called after the work whether it succeeded or threw, and before the reply goes
                // out.
                finished();
                done(std::move(result));
            });
        });
}

void ViewController::handlePrepareLibraryClear(const Json&, Reply done) {
    requireLibrary();
    afterDocuments(
        [this]() -> RequestResult {
            auto& library = requireLibrary();
            // Checked when the work's turn comes and not when the request arrives, because a
            // recording or an export may have started while earlier document work was finishing.
            if (clearingGuard()) throw RecorderError(_(kClearingRefused));
            return library.prepareLibraryClear();
        },
        std::move(done));
}

RequestResult ViewController::handleCancelLibraryClear(const Json& body) {
    requireLibrary().cancelLibraryClear(stringMember(body, "token").value_or(""));
    return kOK;
}

// The guard is asked again even though preparing already passed it: the user may start a recording
// between the two requests.
void ViewController::handleClearLibrary(const Json& body, Reply done) {
    requireLibrary();
    afterDocuments(
        [this, token = stringMember(body, "token").value_or("")]() -> RequestResult {
            auto& library = requireLibrary();
            if (clearingGuard()) throw RecorderError(_(kClearingRefused));
            Json result = library.clearLibrary(token);
            // Reached only when clearing succeeded; if it throws, current_ is kept. Without a
            // current recording, publishState's key changes from, say, "idle:abc" to "idle:",
            // which makes it tell the page that the library changed.
            current_.reset();
            publishState();
            return result;
        },
        std::move(done));
}

// Missing members are passed on as an empty format and a bitrate of 0. The reply holds the
// preferences as they are afterwards, so the page can show what was really stored.
RequestResult ViewController::handleSetExportBitrate(const Json& body) {
    preferences_.setExportBitrate(stringMember(body, "format").value_or(""),
                                  integerMember(body, "bitrate").value_or(0));
    return handlePreferences(body);
}

// Published after the change so that the new limit is in the status. A running recording keeps
// reporting activeLimit_, the limit it has already, and the new choice shows once it is over.
RequestResult ViewController::handleSelectDuration(const Json& body) {
    preferences_.setAutoStopSeconds(integerMember(body, "seconds").value_or(0));
    publishState();
    return handlePreferences(body);
}

// The reply says that the settings were asked to open, not that a permission was given.
RequestResult ViewController::handlePermissions(const Json&) {
    env_.desktop->openSoundSettings();
    return kOK;
}

}  // namespace karvona
