#include "app/toolbar_commands.h"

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

bool isSchemeCharacter(char c, bool first) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) return true;
    return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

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

std::optional<URLParts> parseURL(std::string_view url) {
    URLParts parts;
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i)
        if (!isSchemeCharacter(url[i], i == 0)) return std::nullopt;
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    parts.scheme = std::string(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);

    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            auto separator = userinfo.find(':');
            parts.user = std::string(userinfo.substr(0, separator));
            if (separator != std::string_view::npos) parts.password = std::string(userinfo.substr(separator + 1));
        }
        std::string_view host = authority;
        if (!authority.empty() && authority.front() == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(0, close + 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                parts.port = std::string(after.substr(1));
            }
        } else if (auto portColon = authority.rfind(':'); portColon != std::string_view::npos) {
            host = authority.substr(0, portColon);
            parts.port = std::string(authority.substr(portColon + 1));
        }
        if (parts.port) {
            for (char c : *parts.port)
                if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        }
        parts.host = std::string(host);
    }
    parts.path = std::string(rest);
    return parts;
}

std::optional<ToolbarCommand> commandOfLink(std::string_view url) {
    auto parts = parseURL(url);
    if (!parts || parts->scheme != kToolbarScheme) return std::nullopt;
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
