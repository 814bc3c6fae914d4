#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_service.h"

struct pa_proplist;

namespace karvona {

// What the capture layer knows of a client of the audio server, read from the
// properties the server reports for the client or for one of its streams.
struct PulseClientIdentity {
    // application.id, or application.process.binary when it has none.
    std::string identifier;
    std::optional<std::int64_t> processID;
    AudioClientNames names;
    std::string iconName;
};

PulseClientIdentity identityFromProperties(const pa_proplist* properties);

// The parent of a process as /proc tells it; none when the process is gone
// or cannot be read.
std::optional<std::int64_t> parentProcess(std::int64_t pid);

// Who runs a process: its real user, and its login session where one can
// be told (systemd's sd-login; none for a process outside every session).
struct ProcessOwner {
    std::int64_t uid = -1;
    std::optional<std::string> session;
};

// The owner of a process as /proc/<pid>/status and sd-login tell it; none
// when the process is gone or cannot be read.
std::optional<ProcessOwner> processOwner(std::int64_t pid);

// Whether a process of `other` is one of this user's login: the same user,
// and, where both sides have a session, the same session (a browser the
// desktop's user manager started has none, and counts).
bool sameLogin(const ProcessOwner& self, const ProcessOwner& other);

// The processes of this user's login as /proc lists them (sameLogin), this
// process and the ones it started left out. Other users' programs are
// never named on a shared machine.
std::vector<RunningProcess> runningProcesses();

// The Flatpak app id of a process, from the systemd scope Flatpak runs it in.
std::string flatpakIDFromCgroup(const std::string& cgroup);

// Whether `pid` is this process or started from it, directly or through
// intermediate processes (the web content process of the window, possibly
// behind a launcher).
bool isOwnProcessOrDescendant(std::int64_t pid);

}  // namespace karvona
