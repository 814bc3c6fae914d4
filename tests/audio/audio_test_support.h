/*
 * Gives the audio tests a repeatable signal, ways to push it through a writer and collect it from
 * a reader, and an outside program's opinion of the file. Samples are held as one vector per
 * channel throughout, so what was written and what was read compare index by index. Probing starts
 * a child process, drains its output and parses it as JSON; a failed start or a non-zero exit
 * becomes an exception, which fails the calling test.
 */
#pragma once

// Signals, whole-file reads and ffprobe for the capture tests.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_file.h"

extern char** environ;

namespace karvona::testing {

using Channels = std::vector<std::vector<float>>;

// A few tones over noise, different per channel, so an encoder's rate control
// has something realistic to chew on.
inline Channels mixedSignal(std::uint32_t channels, double sampleRate, std::uint32_t frames, std::uint32_t seed = 7) {
    // A fixed default seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.04f);
    Channels out(channels, std::vector<float>(frames));
    for (std::uint32_t c = 0; c < channels; ++c) {
        // Channel 0 gets 220, 1250 and 5300 Hz, channel 1 gets 440, 1650 and 4600 Hz.
        const double f1 = 220.0 * (c + 1), f2 = 1250.0 + 400.0 * c, f3 = 5300.0 - 700.0 * c;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const double t = i / sampleRate;
            // The loudness moves between 0.2 and 1.0 once every two seconds. The tones add up to
            // at most 0.5, and the noise stays outside the swell.
            const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * t);
            out[c][i] =
                static_cast<float>(swell * (0.3 * std::sin(2 * M_PI * f1 * t) + 0.15 * std::sin(2 * M_PI * f2 * t) +
                                            0.05 * std::sin(2 * M_PI * f3 * t)) +
                                   noise(rng));
        }
    }
    return out;
}

// A buffer wrapping frames [first, first + count) of the channels.
inline PCMBuffer slice(Channels& channels, double sampleRate, std::uint32_t first, std::uint32_t count) {
    // The pointers lead straight into the caller's vectors, which must not be resized or destroyed
    // while the buffer is in use.
    std::vector<float*> pointers;
    for (auto& channel : channels) pointers.push_back(channel.data() + first);
    return PCMBuffer::wrapping(AudioFormat::standard(sampleRate, static_cast<std::uint32_t>(channels.size())),
                               std::move(pointers), count);
}

// Writes all frames in buffers of `chunk` frames.
inline void writeAll(AudioFileWriter& writer, Channels& channels, double sampleRate, std::uint32_t chunk) {
    const auto frames = static_cast<std::uint32_t>(channels.front().size());
    // The last buffer may be shorter: 12345 frames in chunks of 1000 end with one of 345. A chunk
    // of 0 would never finish.
    for (std::uint32_t at = 0; at < frames; at += chunk)
        writer.write(slice(channels, sampleRate, at, std::min(chunk, frames - at)));
}

// Reads from the current position to the end.
inline Channels readRest(AudioFileReader& reader) {
    const auto& format = reader.processingFormat();
    Channels out(format.channelCount);
    PCMBuffer buffer(format, 4096);
    // The buffer is reused, so only frameLength() frames of it are valid after each read. 5000
    // frames arrive as 4096 and 904.
    while (reader.read(buffer, 4096) > 0)
        for (std::uint32_t c = 0; c < format.channelCount; ++c)
            out[c].insert(out[c].end(), buffer.floatChannelData()[c],
                          buffer.floatChannelData()[c] + buffer.frameLength());
    return out;
}

// Runs a program and returns what it printed on standard output.
inline std::string runProgram(std::vector<std::string> argv) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid;
    // posix_spawn does not search PATH, so the first argument has to be a path to the program.
    int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent must close its own write end next; otherwise the read loop would never see the
    // end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (err != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("cannot run " + argv[0]);
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    // Waiting comes after the output is drained, because a child blocked on a full pipe would
    // never exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed on " + argv.back());
    return out;
}

// ffprobe's view of a file: {"format": {...}, "streams": [...]}.
inline nlohmann::json ffprobe(const std::filesystem::path& path) {
    return nlohmann::json::parse(runProgram(
        {"/usr/bin/ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path.string()}));
}

}  // namespace karvona::testing
