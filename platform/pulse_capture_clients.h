#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct pa_proplist;

namespace karvona {

// What the capture layer knows of a client of the audio server, read from the
// properties the server reports for the client or for one of its streams.
struct PulseClientIdentity {
    // application.id, or application.process.binary when it has none.
    std::string identifier;
    std::optional<std::int64_t> processID;
};

PulseClientIdentity identityFromProperties(const pa_proplist* properties);

// The parent of a process as /proc tells it; none when the process is gone
// or cannot be read.
std::optional<std::int64_t> parentProcess(std::int64_t pid);

// Whether `pid` is this process or started from it, directly or through
// intermediate processes (the web content process of the window, possibly
// behind a launcher).
bool isOwnProcessOrDescendant(std::int64_t pid);

}  // namespace karvona
