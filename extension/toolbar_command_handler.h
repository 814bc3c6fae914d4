#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_helpers.h"
#include "common/text.h"
#include "common/log.h"

namespace karvona {

// The scheme the application accepts, used when the information file names
// none.
inline constexpr const char* kDefaultRecorderURLScheme = "karvona";
inline constexpr const char* kInformationFileName = "Info.json";
inline constexpr const char* kContainingApplicationName = "karvona";

inline constexpr const char* kUnsupportedRequestMessage = N_("Unsupported Karvona request.");
inline constexpr const char* kDeliveredMessage = N_("Request delivered. Waiting for recorder status.");

// The handler's information dictionary.
class InformationSource {
public:
    virtual ~InformationSource() = default;
    // An object; empty when there is nothing to read.
    virtual Json information() const = 0;
};

// The information file beside the handler ("Info.json"), read on each call.
// A missing or unreadable file, or one that is not a JSON object, reads as
// an empty object.
class InformationFile : public InformationSource {
public:
    explicit InformationFile(std::filesystem::path path) : path_(std::move(path)) {}
    Json information() const override;

private:
    std::filesystem::path path_;
};

// Opens a link with one given application, starting it when it does not run.
class LinkOpener {
public:
    // Called once; an error text when the link could not be handed over.
    using Completion = std::function<void(std::optional<std::string> error)>;
    virtual ~LinkOpener() = default;
    // activates: whether the application should come to the front.
    virtual void open(const std::string& link, const std::filesystem::path& application, bool activates,
                      Completion completion) = 0;
};

// The scheme named under "RecorderURLScheme", or the default one.
std::string recorderURLScheme(const Json& information);

// The toolbar link for a request message, or none when the message asks for
// nothing the application accepts. A "start" may name the tab it records
// alone: {"command": "start", "tab": {"token", "title"}}, which the link
// carries as its "tab" and "title" parameters; `browser`, the program name
// of the browser that sent it, then goes along as "browser" when it is one.
std::optional<std::string> toolbarLink(const std::optional<Json>& message, std::string_view scheme,
                                       std::string_view browser = {});

// A tab's title as the link carries it: control characters made spaces,
// cut to at most 1024 bytes on a character boundary.
std::string linkTabTitle(std::string_view title);

// The host of a link of the form scheme://authority..., or none when the
// text does not parse that way.
std::optional<std::string> linkHost(std::string_view link);

// The application's executable, at a fixed place relative to the handler:
// the handler's folder with three trailing components removed is the root
// of the tree both programs are installed in, and the application is
// bin/karvona below it. The handler lives in
// <root>/lib/karvona/extension/, so the three components are "extension",
// "karvona" and "lib".
std::filesystem::path containingApplication(const std::filesystem::path& handlerFolder);

// Turns one toolbar message into a toolbar link and hands it to the
// application. Keeps nothing between requests.
class ToolbarCommandHandler {
public:
    // `browser`: the program name of the browser that started the handler.
    ToolbarCommandHandler(const InformationSource& information, LinkOpener& opener, Log& log,
                          std::filesystem::path handlerFolder, std::string browser = {});

    // Replies exactly once with {"accepted", "message"}, possibly before
    // returning (when nothing is opened or the opener completes at once).
    void beginRequest(const std::optional<Json>& message, std::function<void(const Json& reply)> reply);

private:
    const InformationSource& information_;
    LinkOpener& opener_;
    Log& log_;
    std::filesystem::path handlerFolder_;
    std::string browser_;
};

Json extensionReply(bool accepted, const std::string& message);

}  // namespace karvona
