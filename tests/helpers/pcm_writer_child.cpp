// Writes audio through a PCMFileWriter as fast as it can, prints the staging
// path, then waits to be killed without ever finishing the writer.
//
// Usage: pcm_writer_child <destination.caf> <seconds>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio/pcm_file_writer.h"
#include "audio/sample_buffer.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <destination.caf> <seconds>\n", argv[0]);
        return 2;
    }
    using namespace karvona;
    constexpr double kRate = 48000;
    constexpr std::uint32_t kFrames = 480;  // 10 ms, as the capture delivers
    const long buffers = std::lround(std::atof(argv[2]) * kRate / kFrames);
    try {
        auto writer = PCMFileWriter::create(argv[1], AudioExportFormat::wav());
        const AudioFormat format = AudioFormat::standard(kRate, 2);
        for (long b = 0; b < buffers; ++b) {
            // A ramp per buffer, so the reader can tell which frames arrived.
            std::vector<std::vector<float>> channels(2, std::vector<float>(kFrames));
            for (std::uint32_t i = 0; i < kFrames; ++i) {
                channels[0][i] = 0.5f * std::sin(static_cast<float>(b * kFrames + i) * 0.01f);
                channels[1][i] = -channels[0][i];
            }
            writer->append(SampleBuffer(format, std::move(channels)));
        }
        std::printf("%s\n", writer->staging().c_str());
        std::fflush(stdout);
        for (;;) ::pause();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
