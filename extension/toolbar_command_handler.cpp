/*
 * Turns one message from the browser's toolbar into a link for the application and reports the
 * outcome through a reply callback. A request runs in one direction: the scheme is read from the
 * information source, the command is matched against fixed lists to give the link's host, the
 * finished prefix is parsed back as a check, and a query is added for the commands that carry one.
 * Only then does the link opener receive it, and its completion decides the reply. A message that
 * fails a check yields no link, so it is answered at once and nothing is opened.
 */
#include "extension/toolbar_command_handler.h"
#include "common/text.h"

#include "common/url.h"

#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <utility>

namespace karvona {
namespace {

// Durations are matched exactly, not as a range: 600 is accepted, 601 is refused, and 0 is a valid
// choice.
constexpr std::array<std::int64_t, 6> kDurationSeconds{0, 180, 600, 1800, 3600, 7200};
// Each word serves as both the command and the link's host, so a new entry must come back
// unchanged from linkHost or toolbarLink will refuse it.
constexpr std::array<std::string_view, 4> kPlainCommands{"start", "stop", "open", "status"};

bool isSchemeCharacter(char c, bool first) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) return true;
    return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

bool isTokenCharacter(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }
bool isProgramCharacter(unsigned char c) {
    return std::islower(c) || std::isdigit(c) || c == '.' || c == '_' || c == '+' || c == '-';
}

// Accepts 1 to 64 bytes. Characters are passed on as unsigned char because the std::is...
// functions are undefined for negative values other than EOF.
template <class Accepts>
bool validName(std::string_view text, Accepts accepts) {
    if (text.empty() || text.size() > 64) return false;
    for (unsigned char c : text)
        if (!accepts(c)) return false;
    return true;
}

// The query of a start that names its tab, "" for a plain start, or none
// when the tab is malformed.
std::optional<std::string> startQuery(const Json& message, std::string_view browser) {
    // No tab is a plain start and gives an empty query, while a tab of the wrong shape gives none
    // and refuses the whole request.
    if (!message.contains("tab")) return std::string();
    const Json& tab = message["tab"];
    if (!tab.is_object()) return std::nullopt;
    const auto token = stringMember(tab, "token");
    if (!token || !validName(*token, isTokenCharacter)) return std::nullopt;
    // The token goes in unencoded: the characters it may hold have no special meaning in a query.
    // The title can hold anything, so it is percent-encoded.
    std::string query = "?tab=" + *token;
    if (tab.contains("title")) {
        const auto title = stringMember(tab, "title");
        if (!title) return std::nullopt;
        query += "&title=" + percentEncodeComponent(linkTabTitle(*title));
    }
    // An unsuitable browser name is merely left out; the start still goes ahead.
    if (validName(browser, isProgramCharacter)) query += "&browser=" + std::string(browser);
    return query;
}

// The query of the popup's stop switches, {"command": "stop-when", "player":
// bool, "silence": bool} with at least one of them; none otherwise.
std::optional<std::string> stopWhenQuery(const Json& message) {
    // The order follows the loop, not the message: {"silence": false, "player": true} gives
    // "?player=on&silence=off". A switch that is present but not a boolean refuses the request.
    std::string query;
    for (const char* name : {"player", "silence"}) {
        auto value = message.find(name);
        if (value == message.end()) continue;
        if (!value->is_boolean()) return std::nullopt;
        query += (query.empty() ? "?" : "&") + std::string(name) + (value->get<bool>() ? "=on" : "=off");
    }
    if (query.empty()) return std::nullopt;
    return query;
}

std::optional<std::string> hostFor(const Json& message) {
    const auto command = stringMember(message, "command");
    if (!command) return std::nullopt;
    // The query is built here only to learn whether it is valid; toolbarLink builds it again to
    // append it.
    if (*command == "stop-when") return stopWhenQuery(message) ? std::optional<std::string>("stopwhen") : std::nullopt;
    if (*command == "duration") {
        const auto seconds = integerMember(message, "seconds");
        if (!seconds) return std::nullopt;
        for (std::int64_t allowed : kDurationSeconds)
            if (*seconds == allowed) return "duration" + std::to_string(allowed);
        return std::nullopt;
    }
    for (std::string_view plain : kPlainCommands)
        if (*command == plain) return std::string(plain);
    return std::nullopt;
}

}  // namespace

Json InformationFile::information() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return Json::object();
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (nestsDeeperThan(text)) return Json::object();
    // With exceptions off, a syntax error yields a discarded value, which is not an object and so
    // ends as the empty one below.
    Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    return parsed.is_object() ? parsed : Json::object();
}

std::string recorderURLScheme(const Json& information) {
    return stringMember(information, "RecorderURLScheme").value_or(kDefaultRecorderURLScheme);
}

std::optional<std::string> linkHost(std::string_view link) {
    const auto colon = link.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i)
        if (!isSchemeCharacter(link[i], i == 0)) return std::nullopt;
    for (char c : link)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;

    std::string_view rest = link.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A colon with a "]" after it belongs to a bracketed address, so "[::1]" stays whole while
    // "[::1]:80" loses its port.
    if (const auto portColon = authority.rfind(':');
        portColon != std::string_view::npos && authority.find(']', portColon) == std::string_view::npos) {
        for (char c : authority.substr(portColon + 1))
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        authority = authority.substr(0, portColon);
    }
    if (authority.empty()) return std::nullopt;
    return std::string(authority);
}

std::string linkTabTitle(std::string_view title) {
    std::string text(title.substr(0, 1024));
    // Back to the start of a character cut in two.
    if (text.size() < title.size()) {
        // title[end] is the first byte left out. If a two-byte character starts at 1023, byte 1024
        // is a continuation byte, so end steps back to 1023 and the whole character goes.
        std::size_t end = text.size();
        while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
        text.resize(end);
    }
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

std::optional<std::string> toolbarLink(const std::optional<Json>& message, std::string_view scheme,
                                       std::string_view browser) {
    if (!message || !message->is_object()) return std::nullopt;
    const auto host = hostFor(*message);
    if (!host) return std::nullopt;
    std::string link = std::string(scheme) + "://" + *host;
    // A scheme from the information file can break the link's syntax.
    if (linkHost(link) != host) return std::nullopt;
    if (*host == "start") {
        const auto query = startQuery(*message, browser);
        if (!query) return std::nullopt;
        link += *query;
    }
    // Dereferencing is sound because hostFor returns "stopwhen" only when this same query exists.
    if (*host == "stopwhen") link += *stopWhenQuery(*message);
    return link;
}

std::filesystem::path containingApplication(const std::filesystem::path& handlerFolder) {
    std::filesystem::path root = handlerFolder.lexically_normal();
    // "a/b/" names the same folder as "a/b".
    if (!root.has_filename()) root = root.parent_path();
    // From "/opt/k/lib/karvona/extension" the three steps leave "/opt/k", giving
    // "/opt/k/bin/karvona".
    for (int i = 0; i < 3; ++i) root = root.parent_path();
    return root / "bin" / kContainingApplicationName;
}

Json extensionReply(bool accepted, const std::string& message) {
    return Json{{"accepted", accepted}, {"message", message}};
}

ToolbarCommandHandler::ToolbarCommandHandler(const InformationSource& information, LinkOpener& opener, Log& log,
                                             std::filesystem::path handlerFolder, std::string browser)
    : information_(information),
      opener_(opener),
      log_(log),
      handlerFolder_(std::move(handlerFolder)),
      browser_(std::move(browser)) {}

void ToolbarCommandHandler::beginRequest(const std::optional<Json>& message,
                                         std::function<void(const Json& reply)> reply) {
    const auto link = toolbarLink(message, recorderURLScheme(information_.information()), browser_);
    if (!link) {
        reply(extensionReply(false, _(kUnsupportedRequestMessage)));
        return;
    }
    const std::filesystem::path application = containingApplication(handlerFolder_);
    // Holds the command without its query, so the log line below carries no tab token or title.
    const std::string host = linkHost(*link).value_or("unknown");
    const bool activates = host == "open" || host == "stop";
    // The completion may run after this method has returned, so it owns copies of the host and
    // path and the moved reply. The log is held by pointer and must outlive the completion.
    opener_.open(*link, application, activates,
                 [log = &log_, host, application, reply = std::move(reply)](std::optional<std::string> error) {
                     if (error) {
                         reply(extensionReply(false, formatText(_("Could not open Karvona: %s"), *error)));
                         return;
                     }
                     log->write(LogLevel::Default, "Toolbar",
                                "Delivered " + host + " to containing app " + application.string());
                     reply(extensionReply(true, _(kDeliveredMessage)));
                 });
}

}  // namespace karvona
