/*
 * Passes status datagrams from a Unix socket to the browser as native message frames. One poll
 * loop watches the browser's input, an optional stop descriptor and the socket; a lock file beside
 * the socket lets one of several relays listen while the others stand by and try again after a
 * timeout. Each datagram is parsed and rebuilt before it is written out. End of input, the stop
 * descriptor or a failed write ends the loop with 0; failing to set up the socket ends it with 1.
 */
#include "extension/status_relay.h"
#include "common/text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/json_helpers.h"
#include "extension/native_messaging.h"

namespace karvona {
namespace {

std::string systemError(int err) {
    char buffer[256];
    return strerror_r(err, buffer, sizeof buffer);
}

std::string quoted(const std::filesystem::path& path) { return inQuotes(path.string()); }

bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // Equal is refused too, as the terminating zero needs a byte: with Linux's 108-byte sun_path,
    // 107 characters fit and 108 do not.
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Whether some process is bound to the socket at `path`. Connecting a
// datagram socket sends nothing; it only fails when nobody is bound.
bool someoneListens(const sockaddr_un& address) {
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const bool bound = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return bound;
}

class Relay {
public:
    explicit Relay(const StatusRelayOptions& options) : options_(options) {}
    ~Relay() { release(); }

    int run() {
        if (!fillAddress(options_.socketPath, address_)) {
            notice("failed", formatText(_("Could not listen for Karvona\u2019s status at %s: the path is too long."),
                                        quoted(options_.socketPath)));
            return 1;
        }
        std::vector<char> discard(64 * 1024);
        // One byte more than the cap, so that a datagram over it shows as such.
        std::vector<char> datagram(kMaxStatusDatagramBytes + 1);
        for (;;) {
            // True at the start and after each standby; once acquire has bound the socket it is
            // not called again.
            if (socket_ < 0) {
                switch (acquire()) {
                    case Acquired::Listening:
                        if (!notice("listening")) return 0;
                        break;
                    case Acquired::Standby:
                        if (!announcedStandby_ && !notice("standby", _(kRelayStandbyMessage))) return 0;
                        announcedStandby_ = true;
                        break;
                    case Acquired::Failed: notice("failed", failure_); return 1;
                }
            }

            pollfd fds[3];
            nfds_t count = 0;
            fds[count++] = {options_.input, POLLIN, 0};
            // Without a stop descriptor this index equals socketIndex, so it may be used only
            // after stopFd has been checked.
            const nfds_t stopIndex = count;
            if (options_.stopFd >= 0) fds[count++] = {options_.stopFd, POLLIN, 0};
            const nfds_t socketIndex = count;
            if (socket_ >= 0) fds[count++] = {socket_, POLLIN, 0};

            // A listener waits without limit; a standby wakes after retryMs so that the loop tries
            // acquire again.
            const int ready = ::poll(fds, count, socket_ >= 0 ? -1 : options_.retryMs);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return 0;
            }
            if (options_.stopFd >= 0 && fds[stopIndex].revents) return 0;
            if (fds[0].revents) {
                // Input is read only to notice its end: the bytes are dropped, and a hang-up shows
                // as a read of zero.
                const ssize_t n = ::read(options_.input, discard.data(), discard.size());
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return 0;
            }
            if (socket_ >= 0 && fds[socketIndex].revents && !forward(datagram)) return 0;
        }
    }

private:
    enum class Acquired { Listening, Standby, Failed };

    Acquired acquire() {
        // The descriptor outlives a standby, so a retry only has to lock it again.
        if (lock_ < 0) {
            const std::string lockPath = options_.socketPath.string() + ".lock";
            lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lock_ < 0) return fail(errno);
        }
        if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK || errno == EINTR) return Acquired::Standby;
            return fail(errno);
        }
        const char* path = address_.sun_path;
        struct stat existing {};
        // bind refuses a path that already exists, even when the socket's owner is gone, so a
        // leftover has to be unlinked first. This runs under the lock, which keeps other relays
        // from doing the same at once.
        if (::lstat(path, &existing) == 0) {
            // A listener that does not take the lock keeps its socket too.
            if (someoneListens(address_)) return standbyUnlocked();
            ::unlink(path);
        }
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socket_ < 0) return fail(errno);
        if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
            const int err = errno;
            ::close(socket_);
            socket_ = -1;
            // Something took the path between the unlink and the bind.
            if (err == EADDRINUSE) return standbyUnlocked();
            return fail(err);
        }
        struct stat bound {};
        if (::stat(path, &bound) == 0) {
            boundDevice_ = bound.st_dev;
            boundInode_ = bound.st_ino;
        }
        return Acquired::Listening;
    }

    // Gives up the lock but keeps its descriptor open, so another relay can take the lock while
    // this one waits.
    Acquired standbyUnlocked() {
        ::flock(lock_, LOCK_UN);
        return Acquired::Standby;
    }

    Acquired fail(int err) {
        // TRANSLATORS: %1$s is a socket's path, %2$s the system's reason.
        failure_ = formatText(_("Could not listen for Karvona\u2019s status at %1$s: %2$s."),
                              quoted(options_.socketPath), systemError(err));
        return Acquired::Failed;
    }

    // Forwards every datagram waiting; false once the browser cannot be written to.
    bool forward(std::vector<char>& buffer) {
        for (;;) {
            const ssize_t size = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
            // An empty queue or an interruption sends control back to poll, which reports any
            // datagrams still waiting.
            if (size < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            // MSG_TRUNC makes recv return the full datagram length even when the buffer was too
            // small, so this check must come before the view is built over the buffer.
            if (static_cast<std::size_t>(size) > kMaxStatusDatagramBytes) continue;
            auto message = relayedMessage(std::string_view(buffer.data(), static_cast<std::size_t>(size)));
            if (message && !writeNativeFrame(options_.output, *message)) return false;
        }
    }

    bool notice(std::string_view state, std::string_view message = {}) {
        return writeNativeFrame(options_.output, relayNotice(state, message));
    }

    // The socket is removed only while it is still the one this relay bound.
    void release() {
        if (socket_ >= 0) {
            struct stat current {};
            if (::stat(address_.sun_path, &current) == 0 && current.st_dev == boundDevice_ &&
                current.st_ino == boundInode_)
                ::unlink(address_.sun_path);
            ::close(socket_);
            socket_ = -1;
        }
        // Closing drops the lock; the lock file stays, so that two relays
        // never lock two different files of the same name.
        if (lock_ >= 0) ::close(lock_);
        lock_ = -1;
    }

    // A reference: the caller's options must outlive the relay.
    const StatusRelayOptions& options_;
    sockaddr_un address_{};
    int lock_ = -1;
    int socket_ = -1;
    dev_t boundDevice_ = 0;
    ino_t boundInode_ = 0;
    bool announcedStandby_ = false;
    std::string failure_;
};

}  // namespace

std::optional<std::string> relayedMessage(std::string_view datagram) {
    if (datagram.size() > kMaxStatusDatagramBytes) return std::nullopt;
    // Copying and writing a value recurse once per level: a datagram nested
    // thousands deep would overflow the relay's stack.
    if (nestsDeeperThan(datagram)) return std::nullopt;
    // The parser refuses text that is not valid UTF-8, so what goes on is.
    Json parsed = Json::parse(datagram, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return std::nullopt;
    const auto name = stringMember(parsed, "name");
    const auto userInfo = parsed.find("userInfo");
    if (!name || userInfo == parsed.end() || !userInfo->is_object()) return std::nullopt;
    // A state event keeps its payload under a different key from its name; names other than these
    // two are not relayed.
    const char* key = *name == "state" ? "status" : *name == "meter" ? "meter" : nullptr;
    if (!key) return std::nullopt;
    const auto payload = userInfo->find(key);
    if (payload == userInfo->end() || !payload->is_object()) return std::nullopt;
    // Rebuilt from the checked parts, so extra members are dropped: a meter event with a further
    // userInfo entry goes out with `meter` alone in it.
    return Json{{"name", *name}, {"userInfo", {{key, *payload}}}}.dump();
}

std::string relayNotice(std::string_view state, std::string_view message) {
    Json info{{"state", state}};
    if (!message.empty()) info["message"] = message;
    // A message may quote a path with bytes that are not UTF-8; replacing them keeps dump from
    // throwing.
    return Json{{"name", "relay"}, {"userInfo", info}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int runStatusRelay(const StatusRelayOptions& options) { return Relay(options).run(); }

std::optional<std::string> prepareSocketFolder(const std::filesystem::path& folder) {
    // A folder that is already there is accepted here and has to pass the checks below. The
    // function returns no value when the folder can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return formatText(_("Could not create %1$s: %2$s."), quoted(folder), systemError(errno));
    struct stat info {};
    // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test.
    if (::lstat(folder.c_str(), &info) != 0)
        return formatText(_("Could not read %1$s: %2$s."), quoted(folder), systemError(errno));
    if (!S_ISDIR(info.st_mode)) return formatText(_("%s is not a folder."), quoted(folder));
    if (info.st_uid != ::geteuid()) return formatText(_("%s belongs to another user."), quoted(folder));
    // Any group or other bit refuses the folder: 0700 & 077 is 0, 0750 & 077 is 050.
    if ((info.st_mode & 077) != 0) return formatText(_("%s is open to other users."), quoted(folder));
    return std::nullopt;
}

}  // namespace karvona
