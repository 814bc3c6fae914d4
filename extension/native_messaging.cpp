/*
 * Moves length-prefixed messages through file descriptors and turns a received body into JSON.
 * Reading and writing both loop, since a pipe may hand over or accept only part of a request, and
 * both retry when a signal interrupts them. What went wrong in a read travels as the frame's
 * status, which nativeMessage checks before it parses anything.
 */
#include "extension/native_messaging.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/recorder_error.h"
#include "common/text.h"

namespace karvona {
namespace {

// Bytes read until count or the end of input; -1 on a read error.
ssize_t readFully(int fd, char* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, buffer + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool writeFully(int fd, const char* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, buffer + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, so a write that makes no progress cannot loop forever.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

NativeFrame readNativeFrame(int fd, std::uint32_t maxBytes) {
    char header[sizeof(std::uint32_t)];
    const ssize_t got = readFully(fd, header, sizeof header);
    if (got == 0) return {FrameStatus::EndOfInput, {}};
    // One to three bytes, or -1 from a failed read.
    if (got != static_cast<ssize_t>(sizeof header)) return {FrameStatus::Truncated, {}};
    std::uint32_t length = 0;
    std::memcpy(&length, header, sizeof length);
    // Checked before the body is allocated. A length equal to the cap passes, and zero yields a
    // Message with an empty body.
    if (length > maxBytes) return {FrameStatus::Oversized, {}};

    std::string body(length, '\0');
    if (readFully(fd, body.data(), length) != static_cast<ssize_t>(length)) return {FrameStatus::Truncated, {}};
    return {FrameStatus::Message, std::move(body)};
}

bool writeNativeFrame(int fd, std::string_view body, std::uint32_t maxBytes) {
    if (body.size() > maxBytes) return false;
    const auto length = static_cast<std::uint32_t>(body.size());
    // Length and body go out from one buffer: a 5-byte body makes a 9-byte frame.
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    frame.append(body);
    return writeFully(fd, frame.data(), frame.size());
}

std::optional<Json> nativeMessage(const NativeFrame& frame) {
    if (frame.status != FrameStatus::Message) return std::nullopt;
    if (nestsDeeperThan(frame.body))
        throw RecorderError(formatText(_("The request was refused: %s."), JsonNestingError().what()));
    // The parser also refuses strings that are not valid UTF-8.
    Json parsed = Json::parse(frame.body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

}  // namespace karvona
