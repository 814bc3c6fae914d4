/*
 * Turns toolbar links into checked requests and holds them until the application can run them. A
 * link passes from intake through parseToolbarLink, which refuses it whole if any part is out of
 * form, to deliver, which runs or queues it. One table ties commands to their link names in both
 * directions. Installing the executor replays the queue in order of arrival.
 */
#include "app/toolbar_commands.h"

#include "common/url.h"

#include <array>
#include <cctype>
#include <utility>

namespace karvona {
namespace {

// A command missing here has an empty raw value and no link can name it. The duration entries also
// carry their seconds, so the digits are data and must remain a plain number.
constexpr std::array<std::pair<ToolbarCommand, const char*>, 11> kRawValues{{
    {ToolbarCommand::Start, "start"},
    {ToolbarCommand::Stop, "stop"},
    {ToolbarCommand::Open, "open"},
    {ToolbarCommand::Status, "status"},
    {ToolbarCommand::Duration0, "duration0"},
    {ToolbarCommand::Duration180, "duration180"},
    {ToolbarCommand::Duration600, "duration600"},
    {ToolbarCommand::Duration1800, "duration1800"},
    {ToolbarCommand::Duration3600, "duration3600"},
    {ToolbarCommand::Duration7200, "duration7200"},
    {ToolbarCommand::StopWhen, "stopwhen"},
}};

// Taking unsigned char keeps bytes above 127 within the range the character functions accept.
bool isTokenCharacter(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }
bool isProgramCharacter(unsigned char c) {
    return std::islower(c) || std::isdigit(c) || c == '.' || c == '_' || c == '+' || c == '-';
}

// True for an empty string, so callers that need at least one character test for that themselves.
bool allOf(const std::string& value, bool (*accepts)(unsigned char)) {
    for (unsigned char c : value)
        if (!accepts(c)) return false;
    return true;
}

bool acceptsStopParameter(const std::string& name, const std::string& value) {
    return (name == kStopOnPlayerParameter || name == kStopOnSilenceParameter) && (value == "on" || value == "off");
}

// Whether `command` takes the parameter `name` with this value.
bool acceptsParameter(ToolbarCommand command, const std::string& name, const std::string& value) {
    if (command == ToolbarCommand::StopWhen) return acceptsStopParameter(name, value);
    // Other commands take no parameters: a "stop" link with any name=value pair is refused.
    if (command != ToolbarCommand::Start) return false;
    if (name == kTabParameter) return !value.empty() && value.size() <= 64 && allOf(value, isTokenCharacter);
    // The limit counts bytes, not characters, and an empty title is allowed.
    if (name == kTabTitleParameter) return value.size() <= 1024;
    if (name == kBrowserParameter) return !value.empty() && value.size() <= 64 && allOf(value, isProgramCharacter);
    return false;
}

}  // namespace

std::optional<std::string> ToolbarRequest::parameter(const std::string& name) const {
    auto found = parameters.find(name);
    if (found == parameters.end()) return std::nullopt;
    return found->second;
}

std::string rawValue(ToolbarCommand command) {
    for (const auto& [c, raw] : kRawValues)
        if (c == command) return raw;
    return "";
}

std::optional<ToolbarCommand> toolbarCommand(std::string_view raw) {
    for (const auto& [c, value] : kRawValues)
        if (raw == value) return c;
    return std::nullopt;
}

std::optional<int> durationSeconds(ToolbarCommand command) {
    std::string raw = rawValue(command);
    if (raw.rfind("duration", 0) != 0) return std::nullopt;
    // "duration" has 8 characters, so "duration180" leaves "180". The table's digits always
    // convert.
    return std::stoi(raw.substr(8));
}

std::optional<ToolbarRequest> parseToolbarLink(std::string_view url) {
    auto parts = parseURL(url);
    if (!parts || (parts->scheme != kToolbarScheme && parts->scheme != kLegacyToolbarScheme)) return std::nullopt;
    if (parts->user || parts->password || parts->port || parts->fragment) return std::nullopt;
    if (!parts->host || !parts->path.empty()) return std::nullopt;
    auto command = toolbarCommand(*parts->host);
    if (!command) return std::nullopt;
    ToolbarRequest request{*command, {}};
    // A stop switch says which.
    if (!parts->query) return *command == ToolbarCommand::StopWhen ? std::nullopt : std::optional(request);
    auto pairs = parseQuery(*parts->query);
    if (!pairs) return std::nullopt;
    for (auto& [name, value] : *pairs) {
        if (!acceptsParameter(*command, name, value)) return std::nullopt;
        // emplace reports false for a name already present, so "player=on&player=off" is refused
        // rather than settled by order. The pair is moved only after its check above.
        if (!request.parameters.emplace(std::move(name), std::move(value)).second) return std::nullopt;
    }
    // Catches a query that yields no pairs; the other commands accept that as a request without
    // parameters.
    if (*command == ToolbarCommand::StopWhen && request.parameters.empty()) return std::nullopt;
    return request;
}

std::optional<ToolbarCommand> commandOfLink(std::string_view url) {
    auto request = parseToolbarLink(url);
    if (!request) return std::nullopt;
    return request->command;
}

void ToolbarLaunchQueue::intake(std::string_view url) {
    if (auto request = parseToolbarLink(url)) deliver(std::move(*request));
}

void ToolbarLaunchQueue::deliver(ToolbarRequest request) {
    if (execute_)
        execute_(request);
    else
        pending_.push_back(std::move(request));
}

void ToolbarLaunchQueue::installExecutor(Executor execute) {
    // The first executor stays; a later one is ignored.
    if (execute_) return;
    execute_ = std::move(execute);
    // The executor is set and the queue emptied before the replay, so a request delivered while
    // these run goes straight to the executor and can't disturb the loop.
    auto taken = std::move(pending_);
    pending_.clear();
    for (const auto& request : taken) execute_(request);
}

}  // namespace karvona
