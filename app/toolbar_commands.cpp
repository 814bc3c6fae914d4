#include "app/toolbar_commands.h"

#include "common/url.h"

#include <array>
#include <cctype>
#include <utility>

namespace karvona {
namespace {

constexpr std::array<std::pair<ToolbarCommand, const char*>, 10> kRawValues{{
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
}};

}  // namespace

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
    return std::stoi(raw.substr(8));
}

std::optional<ToolbarCommand> commandOfLink(std::string_view url) {
    auto parts = parseURL(url);
    if (!parts || (parts->scheme != kToolbarScheme && parts->scheme != kLegacyToolbarScheme)) return std::nullopt;
    if (parts->user || parts->password || parts->port || parts->query || parts->fragment) return std::nullopt;
    if (!parts->host || !parts->path.empty()) return std::nullopt;
    return toolbarCommand(*parts->host);
}

void ToolbarLaunchQueue::intake(std::string_view url) {
    if (auto command = commandOfLink(url)) deliver(*command);
}

void ToolbarLaunchQueue::deliver(ToolbarCommand command) {
    if (execute_)
        execute_(command);
    else
        pending_.push_back(command);
}

void ToolbarLaunchQueue::installExecutor(Executor execute) {
    if (execute_) return;
    execute_ = std::move(execute);
    auto taken = std::move(pending_);
    pending_.clear();
    for (auto command : taken) execute_(command);
}

}  // namespace karvona
