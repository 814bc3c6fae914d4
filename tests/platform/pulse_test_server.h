#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/json_helpers.h"

namespace karvona::testing {

enum class SoundServerKind { PulseAudio, PipeWire };

std::string kindName(SoundServerKind kind);
inline void PrintTo(SoundServerKind kind, std::ostream* out) { *out << kindName(kind); }
// Why this kind of server cannot run here (its programs are missing), or
// nothing when it can.
std::optional<std::string> soundServerMissing(SoundServerKind kind);

// Changes to the inherited environment of a child: a value, or none to unset.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// A private sound server for one test, in its own temporary HOME and runtime
// folder, reached only through serverString(): a null sink at 48000 Hz float
// stereo as the default sink ("karvona_capture_sink") and a 700 Hz sine as
// the default source, the stand-in microphone ("karvona_microphone").
// PulseAudio brings the sine itself; on PipeWire (with its own D-Bus session,
// WirePlumber and pipewire-pulse, no systemd) the microphone is a virtual
// source fed by a tone player.
class PrivateSoundServer {
public:
    static constexpr const char* kSink = "karvona_capture_sink";
    static constexpr const char* kMicrophone = "karvona_microphone";
    static constexpr double kMicrophoneHz = 700;

    // Throws std::runtime_error with the servers' logs when it cannot start.
    explicit PrivateSoundServer(SoundServerKind kind);
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    SoundServerKind kind() const { return kind_; }
    const std::string& serverString() const { return server_; }
    const std::filesystem::path& root() const { return root_; }
    // What a client of this server needs in its environment.
    EnvironmentChanges clientEnvironment() const;

    // Runs pactl against the server; throws on failure or after `timeout`.
    std::string pactl(const std::vector<std::string>& arguments, double timeoutSeconds = 20) const;
    // pactl's JSON listing ("sinks", "sink-inputs", "source-outputs", ...).
    Json list(const std::string& what) const;
    // The sink's current latency, when the server reports one.
    std::optional<double> sinkLatencySeconds(const std::string& sink = kSink) const;

    // Kills the process that serves clients, as a crash would.
    void killServer();
    // The servers' logs so far.
    std::string logs() const;

private:
    struct Process {
        std::string name;
        pid_t pid;
    };
    pid_t startDaemon(const std::string& name, const std::vector<std::string>& argv,
                      const EnvironmentChanges& environment);
    void waitUntilAnswering();
    void stopAll();

    SoundServerKind kind_;
    std::filesystem::path root_;
    std::string server_;
    EnvironmentChanges environment_;
    std::vector<Process> processes_;
    pid_t servingProcess_ = -1;
    std::unique_ptr<class TonePlayer> microphoneFeed_;
};

// How a browser names its sound client, for tone players that stand in for
// it (as Debian's browsers were seen to).
struct ClientNames {
    std::string applicationName;
    std::string binary;
    std::string applicationID;  // empty: none, as Debian's browsers send
    std::string iconName;
};
inline const ClientNames kFirefoxESRClient{"Firefox", "firefox-esr", "", ""};
inline const ClientNames kChromiumClient{"Chromium", "chromium", "", "chromium-browser"};
inline const ClientNames kFlatpakFirefoxClient{"Firefox", "firefox", "org.mozilla.firefox", ""};
// The environment that makes a tone player's client carry these names.
EnvironmentChanges namedAs(const ClientNames& names);

// A tone player process (pulse_tone_player) connected to a private server.
class TonePlayer {
public:
    // `applicationID` empty leaves the client without application.id, so
    // that it is known by its program's name. A detached player is not a
    // descendant of the test process (which the capture would leave out).
    TonePlayer(const PrivateSoundServer& server, const std::string& applicationID, bool detached = true,
               const EnvironmentChanges& extra = {});
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    pid_t pid() const { return pid_; }
    // Starts a tone and returns its sink-input index once it plays.
    std::uint32_t play(const std::string& id, double hz, double amplitude, int latencyMs = 40);
    std::uint32_t playOnNewConnection(const std::string& id, double hz, double amplitude, int latencyMs = 40);
    void stop(const std::string& id);

    static std::filesystem::path program();

private:
    std::string send(const std::string& command, const std::string& expectPrefix);
    std::string readLine(double timeoutSeconds);

    pid_t pid_ = -1;
    bool detached_;
    int toPlayer_ = -1;
    int fromPlayer_ = -1;
    std::string pending_;
};

// A program started as a child of this process with its standard output in
// a file; ended (SIGTERM, then SIGKILL) with the object.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
                 const std::filesystem::path& output);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A process that only carries a program's name (a copy of sleep under that
// name, not a descendant of this process), standing in for a browser that
// runs without a sound client; killed with the object.
class StandInProcess {
public:
    StandInProcess(const std::filesystem::path& folder, const std::string& name);
    ~StandInProcess();
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// User and system CPU time a process used so far, from /proc; none once it
// is gone.
std::optional<double> processCPUSeconds(pid_t pid);

// Polls `done` every 10 ms until it holds or `timeoutSeconds` pass.
bool waitFor(const std::function<bool()>& done, double timeoutSeconds = 20);

}  // namespace karvona::testing
