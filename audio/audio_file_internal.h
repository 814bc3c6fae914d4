#pragma once

// Shared by the audio_file_*.cpp sources only.

#include <filesystem>
#include <memory>
#include <string>

#include "audio/audio_file.h"

namespace karvona::audio_file_detail {

// "<action> “<path>”: <reason>." in the audio file error domain. A trailing
// period of reason is dropped so that library texts do not end in "..".
[[noreturn]] void fail(long code, const std::string& action, const std::filesystem::path& path,
                       std::string reason);

// Integral rate in 1...INT_MAX, or 0 when the rate cannot be stored.
int storableSampleRate(double sampleRate);

std::unique_ptr<AudioFileWriter> openPCMWriter(const std::filesystem::path& path, bool caf,
                                               const AudioFileSettings& settings,
                                               const AudioFileWriter::Options& options);
std::unique_ptr<AudioFileWriter> openAACWriter(const std::filesystem::path& path,
                                               const AudioFileSettings& settings);
std::unique_ptr<AudioFileReader> openPCMReader(const std::filesystem::path& path);

}  // namespace karvona::audio_file_detail
