#pragma once

// Audio for the identification tests: music-like signals and tagged files.

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace karvona::identify_tests {

// Short notes of random pitch over quiet noise: every few frames a new onset,
// so the fingerprint finds peaks throughout.
inline std::vector<float> melody(double rate, double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> pitch(150, 3000);
    std::normal_distribution<float> noise(0, 0.002f);
    std::vector<float> out(static_cast<std::size_t>(rate * seconds));
    const std::size_t noteFrames = static_cast<std::size_t>(rate * 0.15);
    double f1 = pitch(rng), f2 = pitch(rng);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i % noteFrames == 0) {
            f1 = pitch(rng);
            f2 = pitch(rng);
        }
        const double t = static_cast<double>(i % noteFrames) / rate;
        const double envelope = std::exp(-t * 12);
        out[i] =
            static_cast<float>(envelope * (0.4 * std::sin(2 * M_PI * f1 * t) + 0.2 * std::sin(2 * M_PI * f2 * t))) +
            noise(rng);
    }
    return out;
}

struct WavTags {
    std::string title, artist, genre;
};

// A WAVE file of interleaved samples (16-bit, or float that reads back
// exactly), with LIST INFO tags when given.
inline void writeWav(const std::filesystem::path& path, const std::vector<float>& interleaved, int rate,
                     int channels = 1, const WavTags& tags = {}, bool floatSamples = false) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | (floatSamples ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) throw std::runtime_error("cannot write " + path.string());
    if (!tags.title.empty()) sf_set_string(file, SF_STR_TITLE, tags.title.c_str());
    if (!tags.artist.empty()) sf_set_string(file, SF_STR_ARTIST, tags.artist.c_str());
    if (!tags.genre.empty()) sf_set_string(file, SF_STR_GENRE, tags.genre.c_str());
    sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
    sf_close(file);
}

}  // namespace karvona::identify_tests
