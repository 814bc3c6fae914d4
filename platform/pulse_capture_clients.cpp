#include "platform/pulse_capture_clients.h"

#include <pulse/proplist.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace karvona {

namespace {

std::optional<std::int64_t> parseInteger(const std::string& text) {
    std::int64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || value <= 0) return std::nullopt;
    return value;
}

std::string property(const pa_proplist* properties, const char* key) {
    const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
    return value ? value : "";
}

}  // namespace

PulseClientIdentity identityFromProperties(const pa_proplist* properties) {
    PulseClientIdentity identity;
    identity.identifier = property(properties, PA_PROP_APPLICATION_ID);
    if (identity.identifier.empty()) identity.identifier = property(properties, PA_PROP_APPLICATION_PROCESS_BINARY);
    identity.processID = parseInteger(property(properties, PA_PROP_APPLICATION_PROCESS_ID));
    return identity;
}

std::optional<std::int64_t> parentProcess(std::int64_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return std::nullopt;
    // The command name in parentheses may itself hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    char state = 0;
    std::int64_t parent = 0;
    if (!(fields >> state >> parent)) return std::nullopt;
    return parent;
}

bool isOwnProcessOrDescendant(std::int64_t pid) {
    const std::int64_t self = getpid();
    // Bounded, in case /proc changes under us while we walk it.
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        if (pid == self) return true;
        auto parent = parentProcess(pid);
        if (!parent) return false;
        pid = *parent;
    }
    return pid == self;
}

}  // namespace karvona
