/*
 * Works out who is behind a playback stream or a process, partly from PulseAudio property lists
 * and partly from /proc, cgroup paths and sd-login. runningProcesses() walks /proc and puts the
 * numbered folders through processOwner(), sameLogin() and isOwnProcessOrDescendant() before it
 * collects names; the last of these climbs the parent chain with parentProcess(). Nothing is
 * cached between calls, so a process that ends halfway shows up as an empty text or a missing
 * value.
 */
#include "platform/pulse_capture_clients.h"

#include <pulse/proplist.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace karvona {

namespace {

// Takes the whole text or nothing: "1234" gives 1234, while "12a", "self", "", "0" and "-5" give
// none. This is how runningProcesses() tells process folders from the other entries of /proc.
std::optional<std::int64_t> parseInteger(const std::string& text) {
    std::int64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || value <= 0) return std::nullopt;
    return value;
}

// pa_proplist_gets() returns null for a missing key or a value that is not text; both become an
// empty string here, as does a null list.
std::string property(const pa_proplist* properties, const char* key) {
    const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
    return value ? value : "";
}

}  // namespace

PulseClientIdentity identityFromProperties(const pa_proplist* properties) {
    PulseClientIdentity identity;
    identity.names.applicationID = property(properties, PA_PROP_APPLICATION_ID);
    identity.names.processBinary = property(properties, PA_PROP_APPLICATION_PROCESS_BINARY);
    identity.names.applicationName = property(properties, PA_PROP_APPLICATION_NAME);
    // PipeWire's access module names the sandboxed app it let in.
    identity.names.flatpakID = property(properties, "pipewire.access.portal.app_id");
    identity.iconName = property(properties, PA_PROP_APPLICATION_ICON_NAME);
    identity.identifier = identity.names.applicationID;
    if (identity.identifier.empty()) identity.identifier = identity.names.processBinary;
    // A missing, malformed or non-positive process id leaves this unset.
    identity.processID = parseInteger(property(properties, PA_PROP_APPLICATION_PROCESS_ID));
    return identity;
}

std::string flatpakIDFromCgroup(const std::string& cgroup) {
    // ".../app-flatpak-org.mozilla.firefox-1234.scope"
    static const std::string marker = "app-flatpak-";
    const auto at = cgroup.rfind(marker);
    if (at == std::string::npos) return {};
    const auto begin = at + marker.size();
    const auto scope = cgroup.find(".scope", begin);
    if (scope == std::string::npos) return {};
    // The last dash before ".scope" ends the id, so the id may hold dashes itself:
    // "app-flatpak-org.foo-bar-12.scope" gives "org.foo-bar". In "app-flatpak-12.scope" the dash
    // found is the marker's own, before `begin`, and the result is empty.
    const auto dash = cgroup.rfind('-', scope);
    if (dash == std::string::npos || dash <= begin) return {};
    return cgroup.substr(begin, dash - begin);
}

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void addName(std::vector<std::string>& names, std::string name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

}  // namespace

std::optional<ProcessOwner> processOwner(std::int64_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    ProcessOwner owner;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        // The line lists the real, effective, saved and file system user ids in that order, so the
        // first number is the real user.
        std::istringstream fields(line.substr(4));
        if (!(fields >> owner.uid)) return std::nullopt;
        break;
    }
    // Still -1 when the file could not be opened or held no Uid line.
    if (owner.uid < 0) return std::nullopt;
    char* session = nullptr;
    // A negative result means no session and leaves the field unset; the owner is still returned.
    // The string is allocated by sd-login and freed by the caller.
    if (sd_pid_get_session(static_cast<pid_t>(pid), &session) >= 0 && session) owner.session = session;
    std::free(session);
    return owner;
}

// With the same uid, sessions "2" and none match, while "2" and "5" do not.
bool sameLogin(const ProcessOwner& self, const ProcessOwner& other) {
    if (self.uid != other.uid) return false;
    return !self.session || !other.session || *self.session == *other.session;
}

std::vector<RunningProcess> runningProcesses() {
    std::vector<RunningProcess> processes;
    const std::optional<ProcessOwner> self = processOwner(getpid());
    if (!self) return processes;
    std::error_code error;
    // With `error` passed, a /proc that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string folder = entry.path().filename().string();
        const auto pid = parseInteger(folder);
        if (!pid) continue;
        const std::optional<ProcessOwner> owner = processOwner(*pid);
        if (!owner || !sameLogin(*self, *owner) || isOwnProcessOrDescendant(*pid)) continue;
        const std::string base = "/proc/" + folder;
        // Kernel threads and zombies have no command line.
        const std::string arguments = readFile(base + "/cmdline");
        if (arguments.empty()) continue;
        RunningProcess process;
        process.processID = *pid;
        std::string command = readFile(base + "/comm");
        while (!command.empty() && command.back() == '\n') command.pop_back();
        addName(process.names, command);
        // The command name is cut at 15 characters; argv[0] and the program
        // file carry the whole name (a renamed copy or a launcher's argv[0]).
        addName(process.names, baseName(arguments.substr(0, arguments.find('\0'))));
        std::error_code linkError;
        const auto program = std::filesystem::read_symlink(base + "/exe", linkError);
        // The link cannot be read for some processes; the names gathered above then have to do.
        if (!linkError) addName(process.names, program.filename().string());
        if (process.names.empty()) continue;  // gone meanwhile, or a kernel thread
        process.flatpakID = flatpakIDFromCgroup(readFile(base + "/cgroup"));
        processes.push_back(std::move(process));
    }
    return processes;
}

std::optional<std::int64_t> parentProcess(std::int64_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return std::nullopt;
    // The command name in parentheses may itself hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // From "42 (a) b) S 7 ..." this leaves " S 7 ...", so the state is S and the parent 7.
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
        // A chain that breaks because a process has gone counts as foreign.
        if (!parent) return false;
        pid = *parent;
    }
    // Reached at pid 1 or below, or after 64 steps. At pid 1 it is true when this process is
    // itself pid 1, as in a container.
    return pid == self;
}

}  // namespace karvona
