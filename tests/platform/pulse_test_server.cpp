#include "pulse_test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace karvona::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps timeouts right when the system time is changed meanwhile.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A file that cannot be opened gives an empty string, not an error.
std::string readFileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool programOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        // An empty entry, as in "/bin::/usr/bin", is skipped, not taken as the current folder.
        if (!folder.empty() && access((std::filesystem::path(folder) / name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Lays the changes over this process's own environment: a value sets or replaces a variable,
// nullopt removes it altogether. Going through a map leaves one entry per name.
std::vector<std::string> environmentWith(const EnvironmentChanges& changes) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        // Only the first '=' separates, so "A=b=c" is the variable A with the value "b=c".
        const auto equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
    return result;
}

// The descriptors are this process's ends of the pipes, and whoever called spawn() has to close
// them. For a detached start, pid is the grandchild's.
struct Spawned {
    pid_t pid = -1;
    int input = -1;   // the child's standard input, when piped
    int output = -1;  // its standard output, when piped
    int errors = -1;  // its standard error, when piped
};

struct SpawnOptions {
    bool pipeInput = false;
    bool pipeOutput = false;
    bool pipeErrors = false;
    // Where unpiped output and errors go; -1 for /dev/null.
    int logFd = -1;
    // Not a descendant of this process: the child starts a grandchild and
    // exits, so that the grandchild is adopted elsewhere.
    bool detached = false;
};

// fds[0] is the end to read from, fds[1] the end to write to. O_CLOEXEC keeps both out of programs
// started later; a daemon holding a stray copy of a write end would keep the reader from ever
// seeing the end of the output.
void makePipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

// Returns without knowing whether the exec worked: a program that cannot be run shows up later as
// a child that exited with status 127.
Spawned spawn(const std::vector<std::string>& argv, const EnvironmentChanges& changes, const SpawnOptions& options) {
    // Everything the child needs is prepared before fork(): after it, only
    // async-signal-safe calls are made until exec.
    const std::vector<std::string> environment = environmentWith(changes);
    // The arrays only borrow the characters of argv and environment, so both must stay alive and
    // unchanged until the fork. The exec call finds the end of each array by its null pointer.
    std::vector<char*> argPointers;
    for (const std::string& arg : argv) argPointers.push_back(const_cast<char*>(arg.c_str()));
    argPointers.push_back(nullptr);
    std::vector<char*> envPointers;
    for (const std::string& entry : environment) envPointers.push_back(const_cast<char*>(entry.c_str()));
    envPointers.push_back(nullptr);

    int input[2] = {-1, -1}, output[2] = {-1, -1}, errors[2] = {-1, -1}, pidPipe[2] = {-1, -1};
    if (options.pipeInput) makePipe(input);
    if (options.pipeOutput) makePipe(output);
    if (options.pipeErrors) makePipe(errors);
    // fork() tells this process only the pid of the middle process; the grandchild's has to come
    // back through this pipe.
    if (options.detached) makePipe(pidPipe);
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int sink = options.logFd >= 0 ? options.logFd : devNull;
    // Taken before the fork so that the child can tell whether its parent is still the same.
    const pid_t parent = getpid();

    const pid_t child = fork();
    if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        if (options.detached) {
            // A session of its own cuts the grandchild off from the test's terminal, so a Ctrl-C
            // there does not reach it.
            setsid();
            const pid_t grandchild = fork();
            if (grandchild != 0) {
                (void)!write(pidPipe[1], &grandchild, sizeof grandchild);
                // Ending the middle process at once is what orphans the grandchild. _exit() skips
                // the exit handlers and the buffered output copied from the test program, which
                // would otherwise run or be written twice.
                _exit(grandchild > 0 ? 0 : 1);
            }
        } else {
            // A daemon of a test dies with the test, even when the test crashes.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died between the fork and the prctl() call, the death signal would
            // never come. The child then already has another parent and gives up by itself.
            if (getppid() != parent) _exit(1);
        }
        // The copies made by dup2() do not carry the close-on-exec flag, so these three streams
        // survive the exec while the close-on-exec originals vanish.
        dup2(options.pipeInput ? input[0] : devNull, STDIN_FILENO);
        dup2(options.pipeOutput ? output[1] : sink, STDOUT_FILENO);
        dup2(options.pipeErrors ? errors[1] : sink, STDERR_FILENO);
        // The lookup uses the PATH of the calling process, not the one in envPointers. The call
        // returns only when it fails, and 127 is the status shells use for a command that was not
        // found.
        execvpe(argPointers[0], argPointers.data(), envPointers.data());
        _exit(127);
    }

    Spawned spawned;
    spawned.pid = child;
    if (options.detached) {
        int status = 0;
        // Reaps the middle process so that it does not stay as a zombie. Waiting before reading
        // cannot block it, because a pid easily fits into the pipe's buffer.
        waitpid(child, &status, 0);
        pid_t grandchild = -1;
        // A failed second fork arrives here as -1, hence the check of the value besides that of
        // the size.
        if (read(pidPipe[0], &grandchild, sizeof grandchild) != sizeof grandchild || grandchild <= 0) {
            throw std::runtime_error("could not start " + argv.front());
        }
        spawned.pid = grandchild;
        close(pidPipe[0]);
        close(pidPipe[1]);
    }
    close(devNull);
    if (options.pipeInput) {
        // The child's end of each pipe is closed here as well. While this process held a write end
        // of the output, reading would never report that the child had finished.
        close(input[0]);
        spawned.input = input[1];
    }
    if (options.pipeOutput) {
        close(output[1]);
        spawned.output = output[0];
    }
    if (options.pipeErrors) {
        close(errors[1]);
        spawned.errors = errors[0];
    }
    return spawned;
}

// Whether the process is gone; a zombie nobody reaped counts as gone.
bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No stat file means no such process.
    if (!stat || !std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // marks its end. In "42 (a) b) Z 1" the state letter Z is two characters after it.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Ends a child of this process: SIGTERM, then SIGKILL after the grace time.
void endChild(pid_t pid, double graceSeconds) {
    // The pid must be a child nobody has reaped yet. Once waitpid() has returned it, the kernel
    // may give the number to another process.
    kill(pid, SIGTERM);
    const auto start = Clock::now();
    while (secondsSince(start) < graceSeconds) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be caught or ignored, so the wait after it needs no time limit.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// status is the exit code, or -1 when a signal ended the child, as the kill after a timeout does.
struct Captured {
    int status = -1;
    std::string output;
    std::string errors;
    bool timedOut = false;
};

// Reads both pipes side by side, since a child that fills one of them would stall if only the
// other were being read. The loop ends when both report their end, and the child is reaped after
// that.
Captured runCaptured(const std::vector<std::string>& argv, const EnvironmentChanges& changes, double timeoutSeconds) {
    SpawnOptions options;
    options.pipeOutput = true;
    options.pipeErrors = true;
    Spawned child = spawn(argv, changes, options);
    Captured captured;
    const auto start = Clock::now();
    pollfd fds[2] = {{child.output, POLLIN, 0}, {child.errors, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const double left = timeoutSeconds - secondsSince(start);
        if (left <= 0) {
            captured.timedOut = true;
            kill(child.pid, SIGKILL);
            break;
        }
        // Adding 1 rounds the wait up: with 0.4 ms left, the cast gives 0 and poll() would return
        // at once, over and over, until the time ran out.
        if (poll(fds, 2, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hangup counts as readable too: output may still be waiting in the pipe, and only a
            // read that returns 0 shows that it is empty.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[4096];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                (i == 0 ? captured.output : captured.errors).append(chunk, static_cast<std::size_t>(got));
            } else {
                // poll() passes over negative descriptors. The real one is still in child and is
                // closed after the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    close(child.output);
    close(child.errors);
    int status = 0;
    waitpid(child.pid, &status, 0);
    captured.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return captured;
}

}  // namespace

// Asks done() before looking at the clock, so it is called at least once even with a timeout of
// zero. An exception from done() ends the wait and reaches the caller, which waitUntilAnswering()
// relies on.
bool waitFor(const std::function<bool()>& done, double timeoutSeconds) {
    const auto start = Clock::now();
    for (;;) {
        if (done()) return true;
        if (secondsSince(start) > timeoutSeconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string kindName(SoundServerKind kind) { return kind == SoundServerKind::PulseAudio ? "PulseAudio" : "PipeWire"; }

// Gives the first missing program as a message, or nullopt when all are there. pactl is needed for
// both kinds, because the server is set up and queried through it.
std::optional<std::string> soundServerMissing(SoundServerKind kind) {
    std::vector<std::string> programs = {"pactl"};
    if (kind == SoundServerKind::PulseAudio) {
        programs.push_back("pulseaudio");
    } else {
        programs.insert(programs.end(), {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse"});
    }
    for (const std::string& program : programs) {
        if (!programOnPath(program)) return program + " is not installed";
    }
    return std::nullopt;
}

// Ignoring SIGPIPE applies to the whole test program and stays so after this object is gone.
PrivateSoundServer::PrivateSoundServer(SoundServerKind kind) : kind_(kind) {
    // Writing to a player that died must fail, not end the test program.
    signal(SIGPIPE, SIG_IGN);
    // mkdtemp() replaces the six X in place, so it needs a string it may write to, and creates the
    // folder for its owner alone.
    std::string pattern = (std::filesystem::temp_directory_path() / "karvona-sound-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* folder : {"home", "config", "state", "data", "logs"})
        std::filesystem::create_directories(root_ / folder);
    std::filesystem::create_directories(root_ / "runtime");
    // The XDG rules require a runtime folder that only its owner can enter.
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
    const auto runtime = root_ / "runtime";

    environment_ = {
        {"HOME", (root_ / "home").string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_STATE_HOME", (root_ / "state").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()},
        // Nothing of the surrounding session may reach the private server.
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"PULSE_RUNTIME_PATH", std::nullopt},
        {"PULSE_COOKIE", std::nullopt},
        {"PULSE_SINK", std::nullopt},
        {"PULSE_SOURCE", std::nullopt},
        {"PULSE_PROP", std::nullopt},
        {"PIPEWIRE_REMOTE", std::nullopt},
    };

    try {
        if (kind == SoundServerKind::PulseAudio) {
            const auto socket = runtime / "native";
            server_ = "unix:" + socket.string();
            environment_["PULSE_SERVER"] = server_;
            // With -n no default script is loaded, so the server has just the three modules given
            // here: the socket, the null sink and a 700 Hz sine as the microphone. --daemonize=no
            // keeps the server a direct child, which makes the returned pid the one to wait for
            // and kill.
            servingProcess_ = startDaemon(
                "pulseaudio",
                {"pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no", "--system=false", "--exit-idle-time=-1",
                 "--disallow-exit", "--realtime=no", "--high-priority=no", "--log-target=stderr", "-L",
                 "module-native-protocol-unix socket=" + socket.string(), "-L",
                 std::string("module-null-sink sink_name=") + kSink + " rate=48000 format=float32le channels=2", "-L",
                 std::string("module-sine-source source_name=") + kMicrophone + " rate=48000 frequency=700"},
                environment_);
            waitUntilAnswering();
            pactl({"set-default-sink", kSink});
            pactl({"set-default-source", kMicrophone});
        } else {
            // This is where pipewire-pulse puts its socket below XDG_RUNTIME_DIR, so the two paths
            // have to agree.
            server_ = "unix:" + (runtime / "pulse" / "native").string();
            environment_["PULSE_SERVER"] = server_;
            environment_["PIPEWIRE_RUNTIME_DIR"] = runtime.string();
            // Replaces the nullopt entered above: the daemons get a bus again, but the private
            // one.
            environment_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (runtime / "bus").string();
            // The stand-in microphone: a virtual source fed through its own
            // sink by a tone player.
            const auto fragments = root_ / "config" / "pipewire" / "pipewire.conf.d";
            // PipeWire reads its configuration folders once, at startup, so the fragment has to be
            // complete before the daemon starts. The temporary stream closes the file at the end
            // of the statement.
            std::filesystem::create_directories(fragments);
            std::ofstream(fragments / "karvona-microphone.conf")
                << "context.modules = [\n"
                   "  { name = libpipewire-module-loopback\n"
                   "    args = {\n"
                   "      node.description = \"Test microphone\"\n"
                   "      audio.position = [ MONO ]\n"
                   "      capture.props = { node.name = \""
                << kMicrophone << "_input\" media.class = \"Audio/Sink\" }\n"
                << "      playback.props = { node.name = \"" << kMicrophone
                << "\" media.class = \"Audio/Source\" }\n"
                   "    }\n"
                   "  }\n"
                   "]\n";
            startDaemon("dbus-daemon",
                        {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                         "--address=unix:path=" + (runtime / "bus").string()},
                        environment_);
            // startDaemon() returns before the daemon is ready. The socket file is the sign that
            // the next ones can connect.
            if (!waitFor([&] { return std::filesystem::exists(runtime / "bus"); })) {
                throw std::runtime_error("dbus-daemon did not start");
            }
            startDaemon("pipewire", {"pipewire"}, environment_);
            if (!waitFor([&] { return std::filesystem::exists(runtime / "pipewire-0"); })) {
                throw std::runtime_error("pipewire did not start");
            }
            startDaemon("wireplumber", {"wireplumber"}, environment_);
            // Sound clients of the test talk to pipewire-pulse, so this is the process
            // killServer() ends; pipewire and wireplumber keep running then.
            servingProcess_ = startDaemon("pipewire-pulse", {"pipewire-pulse"}, environment_);
            waitUntilAnswering();
            pactl({"load-module", "module-null-sink", std::string("sink_name=") + kSink, "rate=48000",
                   "format=float32le", "channels=2"});
            const auto hasNode = [this](const std::string& what, const std::string& name) {
                for (const Json& entry : list(what)) {
                    if (entry.value("name", "") == name) return true;
                }
                return false;
            };
            // Nodes appear some time after the module is loaded or the daemon started, so both are
            // awaited before they are named as defaults.
            if (!waitFor([&] { return hasNode("sinks", kSink) && hasNode("sources", kMicrophone); })) {
                throw std::runtime_error("the null sink or the microphone did not appear");
            }
            // pipewire-pulse answers "Not supported" until the session manager
            // has published its default nodes, which a loaded machine delays.
            waitFor([&] {
                try {
                    pactl({"set-default-sink", kSink});
                    return true;
                } catch (const std::runtime_error&) {
                    return false;
                }
            });
            // The wait above swallows the errors and its result is not looked at. If the sink
            // still cannot be set, this repeated call throws with pactl's own message; otherwise
            // it changes nothing.
            pactl({"set-default-sink", kSink});
            pactl({"set-default-source", kMicrophone});
            // PULSE_SINK sends the tone into the loopback's input. Without it the tone would go to
            // the default sink, which is the one under test. The player copies environment_, so
            // this has to come after the last change to it.
            microphoneFeed_ =
                std::make_unique<TonePlayer>(*this, "org.karvona.test.microphone", true,
                                             EnvironmentChanges{{"PULSE_SINK", std::string(kMicrophone) + "_input"}});
            microphoneFeed_->play("microphone", kMicrophoneHz, 0.5);
        }
    } catch (const std::exception& error) {
        // The logs are read first, because stopAll() deletes them. The cleanup has to happen here,
        // as the destructor does not run for an object whose constructor throws.
        const std::string message = std::string(error.what()) + "\n" + logs();
        stopAll();
        throw std::runtime_error(message);
    }
}

PrivateSoundServer::~PrivateSoundServer() { stopAll(); }

void PrivateSoundServer::stopAll() {
    // The feed goes first, while the server it is connected to still runs.
    microphoneFeed_.reset();
    // Last started, first ended, so no daemon loses one it depends on before its own turn. Each
    // may take up to 5 seconds before it is killed.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) endChild(it->pid, 5);
    processes_.clear();
    std::error_code ignored;
    // The error code keeps a file that cannot be removed from raising an exception in the
    // destructor.
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

pid_t PrivateSoundServer::startDaemon(const std::string& name, const std::vector<std::string>& argv,
                                      const EnvironmentChanges& environment) {
    const auto log = root_ / "logs" / (name + ".log");
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    SpawnOptions options;
    options.logFd = fd;
    const Spawned child = spawn(argv, environment, options);
    close(fd);
    // Being on this list is what makes stopAll() end the daemon and waitUntilAnswering() notice
    // its early exit.
    processes_.push_back({name, child.pid});
    return child.pid;
}

void PrivateSoundServer::waitUntilAnswering() {
    const bool answered = waitFor(
        [&] {
            for (const Process& process : processes_) {
                // A daemon that has already exited is reported by name at once, instead of after
                // the full 30 seconds.
                if (waitpid(process.pid, nullptr, WNOHANG) == process.pid) {
                    throw std::runtime_error(process.name + " exited");
                }
            }
            // Goes past pactl(), which would throw at the first refused connection. The 5 seconds
            // limit a single try, so one hanging call does not use up the whole wait.
            return runCaptured({"pactl", "info"}, environment_, 5).status == 0;
        },
        30);
    if (!answered) throw std::runtime_error("the sound server does not answer");
}

EnvironmentChanges PrivateSoundServer::clientEnvironment() const { return environment_; }

std::string PrivateSoundServer::pactl(const std::vector<std::string>& arguments, double timeoutSeconds) const {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const Captured result = runCaptured(argv, environment_, timeoutSeconds);
    // Also true for a timeout or a signal, where the status is -1. The message holds the full
    // command line, the status and what pactl wrote as errors.
    if (result.status != 0) {
        std::string command;
        for (const std::string& arg : argv) command += arg + " ";
        throw std::runtime_error(command + "failed (" + std::to_string(result.status) + "): " + result.errors);
    }
    return result.output;
}

Json PrivateSoundServer::list(const std::string& what) const {
    // The last argument turns off parse exceptions: output that is not JSON becomes a discarded
    // value, and the caller gets an empty array. A pactl that fails still throws.
    Json parsed = Json::parse(pactl({"--format=json", "list", what}), nullptr, false);
    return parsed.is_array() ? parsed : Json::array();
}

// pactl reports microseconds, so an "actual" of 25000 gives 0.025. The result is nullopt when the
// sink is not listed or has no such number.
std::optional<double> PrivateSoundServer::sinkLatencySeconds(const std::string& sink) const {
    for (const Json& entry : list("sinks")) {
        if (entry.value("name", "") != sink) continue;
        const Json* latency = objectMember(entry, "latency");
        if (!latency) return std::nullopt;
        if (auto actual = numberMember(*latency, "actual")) return *actual / 1e6;
    }
    return std::nullopt;
}

// Ends the server as a crash would, with no chance to say goodbye to its clients. Meant for one
// call per server, since servingProcess_ keeps the old pid.
void PrivateSoundServer::killServer() {
    kill(servingProcess_, SIGKILL);
    waitpid(servingProcess_, nullptr, 0);
    // The process is reaped by now. Left on the list, stopAll() would wait out its grace time and
    // signal a number that may belong to someone else.
    std::erase_if(processes_, [this](const Process& process) { return process.pid == servingProcess_; });
}

std::string PrivateSoundServer::logs() const {
    std::string text;
    std::error_code ignored;
    // A missing folder gives an empty text instead of an exception, and the order of the files is
    // not fixed.
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "logs", ignored)) {
        text += "---- " + entry.path().filename().string() + "\n" + readFileText(entry.path());
    }
    return text;
}

// ---- other programs

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
                           const std::filesystem::path& output) {
    // O_TRUNC makes the file hold the output of this run alone. Output and errors both end up in
    // it.
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + output.string());
    SpawnOptions options;
    options.logFd = fd;
    pid_ = spawn(argv, environment, options).pid;
    close(fd);
}

ChildProcess::~ChildProcess() { endChild(pid_, 5); }

// Copying sleep under another name gives a harmless process whose executable appears as that name
// in /proc.
StandInProcess::StandInProcess(const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path program = folder / name;
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
    SpawnOptions options;
    // A detached process does not die with the test, so the 600 seconds given to sleep bound how
    // long one can be left behind.
    options.detached = true;
    pid_ = spawn({program.string(), "600"}, {}, options).pid;
    // Until its exec the child is a copy of the test program, and a test
    // that looked at it then would see the wrong program.
    const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
    waitFor(
        [&] {
            std::error_code error;
            // On an error the path is empty and does not match, so the check is simply tried
            // again.
            return std::filesystem::read_symlink(exe, error).filename() == name;
        },
        5);
}

StandInProcess::~StandInProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // waitpid() works only for children, and this process was adopted elsewhere, so its end is
    // watched through /proc.
    waitFor([this] { return processGone(pid_); }, 5);
}

std::optional<double> processCPUSeconds(pid_t pid) {
    // The scheduler's nanosecond run times of every thread, where the kernel
    // keeps them; otherwise the clock ticks of /proc/<pid>/stat.
    const std::filesystem::path process = "/proc/" + std::to_string(pid);
    std::error_code error;
    double nanoseconds = 0;
    // Tells a process that has used no time yet from a kernel without these files.
    bool counted = false;
    for (const auto& task : std::filesystem::directory_iterator(process / "task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double running = 0;
        // The first number in schedstat is the time spent running. Two threads with 1.5e9 and
        // 0.5e9 add up to 2.0 seconds.
        if (schedstat >> running) {
            nanoseconds += running;
            counted = true;
        }
    }
    if (counted) return nanoseconds / 1e9;

    std::ifstream stat(process / "stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Fields after the name: state (3) ... utime (14) and stime (15).
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Counting starts at 3 because pid and name were cut off with the closing parenthesis. At 100
    // ticks a second, a utime of 150 and an stime of 50 give 2.0.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- tone players

EnvironmentChanges namedAs(const ClientNames& names) {
    // The binary is always named, the other two only when set. The application name travels in a
    // variable of its own.
    std::string properties = "application.process.binary=" + names.binary;
    if (!names.applicationID.empty()) properties += " application.id=" + names.applicationID;
    if (!names.iconName.empty()) properties += " application.icon_name=" + names.iconName;
    return {{"PULSE_PROP", properties}, {"KARVONA_TONE_PLAYER_NAME", names.applicationName}};
}

std::filesystem::path TonePlayer::program() { return KARVONA_PULSE_TONE_PLAYER; }

TonePlayer::TonePlayer(const PrivateSoundServer& server, const std::string& applicationID, bool detached,
                       const EnvironmentChanges& extra)
    : detached_(detached) {
    EnvironmentChanges environment = server.clientEnvironment();
    if (!applicationID.empty()) environment["PULSE_PROP"] = "application.id=" + applicationID;
    // Applied last, so an extra PULSE_PROP, such as the one from namedAs(), replaces the one made
    // from applicationID.
    for (const auto& [name, value] : extra) environment[name] = value;
    SpawnOptions options;
    options.pipeInput = true;
    options.pipeOutput = true;
    options.detached = detached;
    const Spawned child = spawn({program().string()}, environment, options);
    pid_ = child.pid;
    toPlayer_ = child.input;
    fromPlayer_ = child.output;
    // The player's first line must be "ready"; after that, commands can be sent at once.
    const std::string first = readLine(20);
    if (first != "ready") throw std::runtime_error("tone player did not start: " + first);
}

TonePlayer::~TonePlayer() {
    if (toPlayer_ >= 0) {
        (void)!write(toPlayer_, "quit\n", 5);
        close(toPlayer_);
    }
    if (fromPlayer_ >= 0) close(fromPlayer_);
    if (detached_) {
        // A detached player cannot be reaped here, so it gets 5 seconds to act on "quit" or the
        // closed pipe before it is killed.
        if (!waitFor([this] { return processGone(pid_); }, 5)) kill(pid_, SIGKILL);
    } else {
        endChild(pid_, 5);
    }
}

std::uint32_t TonePlayer::play(const std::string& id, double hz, double amplitude, int latencyMs) {
    std::ostringstream command;
    command << "play " << id << " " << hz << " " << amplitude << " " << latencyMs;
    // For "play a 440 0.5 20" the answer might be "playing a 17", and 17 is returned. The space at
    // the end of the prefix keeps the answer for an id "ab" from matching "a".
    return static_cast<std::uint32_t>(std::stoul(send(command.str(), "playing " + id + " ")));
}

std::uint32_t TonePlayer::playOnNewConnection(const std::string& id, double hz, double amplitude, int latencyMs) {
    std::ostringstream command;
    command << "play-new-client " << id << " " << hz << " " << amplitude << " " << latencyMs;
    // The player confirms this command in the same form as "play", so the same prefix fits.
    return static_cast<std::uint32_t>(std::stoul(send(command.str(), "playing " + id + " ")));
}

// Returns only after the player has confirmed the stop.
void TonePlayer::stop(const std::string& id) { send("stop " + id, "stopped " + id); }

std::string TonePlayer::send(const std::string& command, const std::string& expectPrefix) {
    const std::string line = command + "\n";
    // With SIGPIPE ignored, writing to a dead player returns an error that ends up here.
    if (write(toPlayer_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("tone player gone");
    }
    for (;;) {
        const std::string answer = readLine(20);
        // Searching at position 0 only makes this a test for how the line begins. Lines that are
        // neither the expected answer nor an error are dropped, and each further line gets a fresh
        // 20 seconds.
        if (answer.rfind(expectPrefix, 0) == 0) return answer.substr(expectPrefix.size());
        if (answer.rfind("error", 0) == 0) throw std::runtime_error("tone player: " + answer);
    }
}

std::string TonePlayer::readLine(double timeoutSeconds) {
    const auto start = Clock::now();
    for (;;) {
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            // One read may bring several lines. After "ready\nplaying a 5\n" this call returns
            // "ready" and the rest stays in pending_ for the next one.
            pending_.erase(0, end + 1);
            return line;
        }
        const double left = timeoutSeconds - secondsSince(start);
        if (left <= 0) throw std::runtime_error("tone player did not answer");
        pollfd fd{fromPlayer_, POLLIN, 0};
        // A timeout or an interrupted wait goes back to the top, where the time left decides
        // whether to go on.
        if (poll(&fd, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char chunk[256];
        const ssize_t got = read(fromPlayer_, chunk, sizeof chunk);
        // A read of 0 bytes means the player has closed its output, which happens when it ends.
        if (got <= 0) throw std::runtime_error("tone player exited");
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

}  // namespace karvona::testing
