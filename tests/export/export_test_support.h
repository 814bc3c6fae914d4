#pragma once

// A library with working audio in a temp folder, TMPDIR pointed at a private
// folder, and runners for the command-line tools that check exported files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/audio_file.h"
#include "audio/pcm_file_writer.h"
#include "common/json_helpers.h"
#include "common/recorder_error.h"
#include "common/uuid.h"
#include "export/export_pipeline.h"
#include "library/recording_library.h"
#include "library/trash.h"
#include "support/recorder_error_of.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

extern char** environ;

namespace karvona::export_tests {

using karvona::testing::TempDir;

using Channels = std::vector<std::vector<float>>;

// Tones over noise, different per channel, on the 16-bit grid so that a CAF
// file hands back exactly these values. Deterministic per seed.
inline Channels musicLike(std::uint32_t channels, std::uint32_t frames, double sampleRate = 48000,
                          std::uint32_t seed = 11) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.03);
    Channels out(channels, std::vector<float>(frames));
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t i = 0; i < frames; ++i) {
            const double t = i / sampleRate;
            const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 0.7 * t);
            const double v = swell * (0.3 * std::sin(2 * M_PI * 196.0 * (c + 1) * t) +
                                      0.12 * std::sin(2 * M_PI * (1320.0 + 300.0 * c) * t + t * t * 40)) +
                             noise(rng);
            out[c][i] = static_cast<float>(std::round(std::clamp(v, -1.0, 0.999) * 32768.0) / 32768.0);
        }
    return out;
}

struct ProgramResult {
    int status = -1;     // exit code, or -1 when it did not exit normally
    int signal = 0;      // the signal that ended it, if one did
    std::string output;  // standard output and standard error together
};

// Runs argv[0] (an absolute path) with its standard input closed.
inline ProgramResult runProgram(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (err != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot run " + argv[0]);
    }
    ProgramResult result;
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) result.output.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// The tool's path; the test fails naming the Debian package when it is missing.
inline std::optional<std::string> tool(const std::string& path, const std::string& package) {
    if (::access(path.c_str(), X_OK) == 0) return path;
    ADD_FAILURE() << path << " is missing: install the Debian package " << package;
    return std::nullopt;
}

inline std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Interleaved little-endian samples of a raw tool output.
template <typename T>
std::vector<T> samplesOf(const std::string& bytes) {
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

class ExportTest : public ::testing::Test {
protected:
    ExportTest() {
        std::filesystem::create_directories(tmp);
        std::filesystem::create_directories(outDir);
        tmpVariable.emplace("TMPDIR", tmp.string());
        LibraryEnvironment env{dir / "Recordings", std::make_shared<HomeTrash>(dir / "Trash"),
                               std::make_shared<RenameFileMover>(), [] { return 1'700'000'000.0; }};
        library = std::make_unique<RecordingLibrary>(env);
    }

    // A recording with this working audio (CAF, 16-bit) and a metadata
    // document holding the given members.
    std::string addRecording(Channels channels, double sampleRate = 48000, Json document = Json::object()) {
        const std::string id = newUUID();
        auto writer = PCMFileWriter::create(library->captureAudioURL(id), AudioExportFormat::wav());
        const auto frames = static_cast<std::uint32_t>(channels.front().size());
        for (std::uint32_t at = 0; at < frames; at += 4800) {
            std::vector<float*> pointers;
            for (auto& channel : channels) pointers.push_back(channel.data() + at);
            writer->write(
                PCMBuffer::wrapping(AudioFormat::standard(sampleRate, static_cast<std::uint32_t>(channels.size())),
                                    std::move(pointers), std::min<std::uint32_t>(4800, frames - at)));
        }
        writer->finish();
        document["id"] = id;
        if (!document.contains("title")) document["title"] = "Recording";
        library->writeMetadata(document);
        return id;
    }

    std::filesystem::path out(const std::string& name) const { return outDir / name; }

    // What is left in the private temporary folder.
    std::vector<std::string> temporaryEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(tmp)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs an export that must succeed.
    void exportTo(const std::string& id, const Json* track, const AudioExportFormat& format,
                  const std::filesystem::path& destination) {
        exportTrack(*library, id, track, format, false, destination, nullptr, nullptr, nullptr);
    }

    TempDir dir;
    std::filesystem::path tmp = dir / "tmp";
    std::filesystem::path outDir = dir / "out";
    std::optional<testing::ScopedEnvironment> tmpVariable;
    std::unique_ptr<RecordingLibrary> library;
};

using testing::recorderErrorOf;

}  // namespace karvona::export_tests
