// Recall of music identification on a catalogue made at run time from music
// that Debian ships (game soundtracks, MIDI files rendered with a General MIDI
// soundfont) and synthetic multi-voice sequences, and false matches on audio
// from outside the catalogue. Prints one table and fails when a goal is missed.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libswresample/swresample.h>
#include <libavutil/channel_layout.h>
}
#include <lame/lame.h>

#include "audio/audio_file.h"
#include "identify/audio_agreement.h"
#include "identify/audio_decoder.h"
#include "identify/recognition_service.h"

namespace fs = std::filesystem;
using namespace karvona;

namespace {

// Handed to fluidsynth for rendering the MIDI files. main checks this path and the folders below
// before it does any work.
const char* const kSoundfont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
const char* const kMidiFolder = "/usr/share/planetblupi/music";
// Searched for .mp3, .ogg and .flac files. main checks the two entries by index, so a third folder
// needs its own entry in that check.
const char* const kSoundtrackFolders[] = {"/usr/share/games/asc/music", "/usr/share/games/mu-cade/sounds/musics"};
const char* const kPackages =
    "fluidsynth timgm6mb-soundfont planetblupi-music-midi asc-music mu-cade-data espeak-ng ffmpeg";
// One loop in main makes both groups: sequences 0 to 11 go into the catalogue, 12 to 17 are held
// out.
constexpr int kCatalogueSynthetic = 12;
constexpr int kHeldOutSynthetic = 6;
// Held-out sequences made in memory only, and excerpts of each held-out track.
constexpr int kHeldOutSyntheticExtra = 16;
// Excerpts of each held-out track in each condition and length.
constexpr int kHeldOutPerCell = 3;
// Taken from the end of the sorted list of MIDI files.
constexpr int kHeldOutMidi = 2;
// Must stay at 16 or less: the offset number fills the lowest 16 steps of a query's seed, and a
// larger one would repeat the seeds of the next length.
constexpr int kOffsetsPerTrack = 8;
// Applied as a byte count on fluidsynth's raw output: 150 s of 44.1 kHz stereo at 2 bytes a sample
// is 150 * 44100 * 4 = 26,460,000 bytes.
constexpr int kMidiSeconds = 150;
// Best tracks from this significance on are heard for the table of what
// their audio says.
constexpr double kHeardFrom = 4;

// One channel of float samples. The helpers below write, encode and resample it as mono, and the
// rate stays 0 until something sets it.
struct Audio {
    double rate = 0;
    std::vector<float> samples;
};

// Runs a program and waits for it. The arguments reach it without a shell, so paths with spaces
// need no quoting. Returns the exit status, or -1 when the program did not exit by itself, for
// instance when a signal ended it.
int run(const std::vector<std::string>& arguments, bool quiet = true) {
    pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> argv;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the argument list by a null pointer.
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails; 127 is also what a shell returns for an unknown command.
        // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
        // which would otherwise print pending output twice.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `command -v` is built into the shell, so it has to go through sh. The name is pasted into the
// command line unquoted and must be a plain word.
bool onPath(const std::string& program) { return run({"sh", "-c", "command -v " + program}) == 0; }

// Looks at the folder itself, not at its subfolders, and compares the extension exactly, dot and
// case included. A folder that cannot be opened gives an empty list, because the error code
// replaces the exception.
std::vector<fs::path> filesIn(const fs::path& folder, const std::string& extension) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == extension) found.push_back(entry.path());
    // Directory order is unspecified, while main decides by position which files are held out and
    // which format each gets. Sorting keeps those choices the same from run to run.
    std::sort(found.begin(), found.end());
    return found;
}

// Writes 16-bit mono in blocks of at most 65536 frames. The file is closed before returning, since
// the callers hand the path straight to ffmpeg or to the decoder.
void writeWav(const fs::path& path, const Audio& audio) {
    AudioFileSettings settings;
    settings.sampleRate = audio.rate;
    settings.channels = 1;
    settings.bitDepth = 16;
    settings.isFloat = false;
    settings.isBigEndian = false;
    auto writer = AudioFileWriter::open(path, settings);
    // The buffer wrapper takes pointers to mutable samples, hence the cast; the samples are
    // wrapped in place and not copied here.
    std::vector<float*> channel{const_cast<float*>(audio.samples.data())};
    for (std::size_t at = 0; at < audio.samples.size(); at += 65536) {
        std::vector<float*> part{channel[0] + at};
        // The last block is what remains: 100,000 samples go out as 65,536 and then 34,464.
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(65536, audio.samples.size() - at));
        writer->write(PCMBuffer::wrapping(AudioFormat::standard(audio.rate, 1), part, count));
    }
    writer->close();
}

// Collects a whole file in memory through the two callbacks, one for the rate and one for blocks
// of samples, and ignores the tags. Errors thrown by the decoder pass on to the caller; main
// catches them for held-out files.
Audio decode(const fs::path& path) {
    Audio audio;
    decodeMusicFile(
        path, [&](double rate, const MusicTags&) { audio.rate = rate; },
        [&](const float* samples, std::size_t count) {
            audio.samples.insert(audio.samples.end(), samples, samples + count);
            return true;
        });
    return audio;
}

// Bass, chords, a melody and noise-burst percussion on a random scale and
// tempo: different for every seed, music-like in its spectral peaks.
Audio syntheticSequence(unsigned seed, double seconds) {
    // Everything random below draws from this one generator, so adding, removing or moving a draw
    // changes all the music that follows for every seed.
    std::mt19937 rng(seed);
    Audio audio;
    audio.rate = 44100;
    const auto frames = static_cast<std::size_t>(seconds * audio.rate);
    audio.samples.assign(frames, 0.0f);
    // A tempo, rhythm and timbre of its own, so that no two sequences share a
    // stretch of audio.
    const double beat = 60.0 / (70 + 7 * (seed % 1000));
    // MIDI note numbers, 40 being the E below the bass stave's lowest line and 52 the E an octave
    // higher.
    const int root = std::uniform_int_distribution<int>(40, 52)(rng);
    const bool minor = rng() % 2;
    const int harmonics = 2 + static_cast<int>(rng() % 5);
    const double decay = std::uniform_real_distribution<double>(0.8, 4.0)(rng);
    // The lowest eight bits say which eighth notes of a bar are struck. 0x11 sets bits 0 and 4, so
    // the first and third beats always sound and no sequence is without percussion.
    const unsigned drums = rng() | 0x11;
    const int major[] = {0, 2, 4, 5, 7, 9, 11}, minorScale[] = {0, 2, 3, 5, 7, 8, 10};
    auto degree = [&](int d) {
        // Rounds down for negative degrees too, where plain division would round towards zero.
        // Degree -1 gives octave -7 / 7 = -1 and step 6, the seventh below the root; degree -7
        // gives octave -13 / 7 = -1 and step 0.
        const int octave = d >= 0 ? d / 7 : (d - 6) / 7;
        const int step = d - octave * 7;
        return root + 12 * octave + (minor ? minorScale[step] : major[step]);
    };
    // Equal temperament around A at 440 Hz: note 69 gives 440, note 57 an octave lower gives 220.
    auto frequency = [](double midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); };
    // Adds one note to the samples already there, so voices overlap freely. It sums `partials`
    // sine waves at multiples of the pitch, each weaker by its number, and stops at the end of the
    // buffer.
    auto note = [&](double start, double length, double midi, double gain, int partials, double fade) {
        const auto first = static_cast<std::size_t>(start * audio.rate);
        const auto count = static_cast<std::size_t>(length * audio.rate);
        const double f = frequency(midi);
        for (std::size_t i = 0; i < count && first + i < frames; ++i) {
            const double t = i / audio.rate;
            // Rises over 10 ms, decays at `fade` per second and falls to zero over the last 20 ms.
            // Without the ramps each note would start and end in a click, which spreads over the
            // whole spectrum.
            const double envelope = std::min(1.0, t / 0.01) * std::exp(-t * fade) * std::min(1.0, (length - t) / 0.02);
            double v = 0;
            for (int h = 1; h <= partials; ++h) v += std::sin(2 * M_PI * f * h * t) / h;
            audio.samples[first + i] += static_cast<float>(gain * envelope * v);
        }
    };
    std::normal_distribution<double> noise(0, 1);
    // Rounds up so that the music fills the whole length. 50 s at 70 beats a minute is 14.6 bars,
    // so 15 are played and the last one is cut off by the bounds checks.
    const int bars = static_cast<int>(seconds / (4 * beat)) + 1;
    const double lengthsInBeats[] = {0.25, 0.5, 0.75, 1.0, 1.5};
    // Counted in scale degrees: 7 is the root one octave up.
    int melody = 7;
    // Kept across bars, because a melody note may run over the bar line and the next one must
    // start where it ended.
    double cursor = 0;
    for (int bar = 0; bar < bars; ++bar) {
        const double at = bar * 4 * beat;
        const int chord = std::uniform_int_distribution<int>(0, 6)(rng);
        // Seven degrees lower is the same chord root an octave down, which makes the bass.
        note(at, 4 * beat, degree(chord - 7), 0.25, 3, 0.6);
        // Every other degree from the chord's root makes a triad. Its notes start at 0, 20 and 40
        // ms, not all at one instant.
        for (int voice : {0, 2, 4}) note(at + voice * 0.01, 4 * beat, degree(chord + voice), 0.08, harmonics, 0.4);
        while (cursor < at + 4 * beat) {
            const double length = beat * lengthsInBeats[rng() % std::size(lengthsInBeats)];
            // A random walk of at most three degrees a step, kept between degrees 3 and 16 so that
            // it stays above the bass.
            melody = std::clamp(melody + std::uniform_int_distribution<int>(-3, 3)(rng), 3, 16);
            // One note in six is left out as a rest; the cursor moves on all the same.
            if (rng() % 6) note(cursor, length, degree(melody), 0.15, harmonics + 1, decay);
            cursor += length;
        }
        for (int step = 0; step < 8; ++step) {
            if (!(drums >> step & 1)) continue;
            const auto first = static_cast<std::size_t>((at + step * beat / 2) * audio.rate);
            double low = 0;
            for (std::size_t i = 0; i < static_cast<std::size_t>(0.08 * audio.rate) && first + i < frames; ++i) {
                // A one-pole low-pass over the noise. Steps 0 and 4 use this duller sound, the
                // other steps fresh white noise at half strength. The filter runs on all steps, so
                // each sample there takes two draws from the generator.
                low = 0.7 * low + 0.3 * noise(rng);
                const double burst = step % 4 ? noise(rng) * 0.5 : low;
                audio.samples[first + i] +=
                    static_cast<float>(0.2 * std::exp(-static_cast<double>(i) / (0.02 * audio.rate)) * burst);
            }
        }
    }
    // The voices are summed without a limit, so the loudest sample is measured and everything is
    // scaled to a peak of 0.8, which leaves headroom when writeWav stores 16-bit samples.
    float peak = 0;
    for (float v : audio.samples) peak = std::max(peak, std::abs(v));
    for (float& v : audio.samples) v *= 0.8f / peak;
    return audio;
}

// Mean square, with 0 for an empty vector so that nothing is divided by zero.
double power(const std::vector<float>& x) {
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    return x.empty() ? 0 : sum / x.size();
}

// Gaussian samples with a mean square near 1. They come from the caller's generator, so a query's
// seed fixes its noise as well as its offset.
std::vector<float> whiteNoise(std::size_t n, std::mt19937& rng) {
    std::normal_distribution<float> g(0, 1);
    std::vector<float> out(n);
    for (auto& v : out) v = g(rng);
    return out;
}

// Paul Kellet's filter: −3 dB per octave within ±0.05 dB above 9 Hz.
std::vector<float> pinkNoise(std::size_t n, std::mt19937& rng) {
    std::vector<float> white = whiteNoise(n, rng), out(n);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = white[i];
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        out[i] = static_cast<float>(b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362);
        // Set after the output on purpose: this term adds the white sample of the step before.
        b6 = w * 0.115926;
    }
    return out;
}

// Adds noise at `snr` decibels below the power of this very excerpt, so a quiet passage gets quiet
// noise and digital silence gets none. The sum is not limited to the range -1 to 1.
std::vector<float> withNoise(std::vector<float> x, bool pink, double snr, std::mt19937& rng) {
    auto n = pink ? pinkNoise(x.size(), rng) : whiteNoise(x.size(), rng);
    // The noise is scaled by its measured power, not its expected one. For a signal power of 0.04
    // at 5 dB the noise should have 0.04 / 3.16 = 0.0126, so noise of power 1 gets a gain of about
    // 0.112. The floor of 1e-20 avoids dividing by zero when there are no samples.
    const double gain = std::sqrt(power(x) / std::pow(10.0, snr / 10) / std::max(power(n), 1e-20));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += static_cast<float>(gain * n[i]);
    return x;
}

// Encodes to 128 kbit/s mono and reads the result back with the decoder used for the reference
// tracks. The scratch file is written and removed here, so threads working at the same time must
// each pass a path of their own.
Audio mp3RoundTrip(const Audio& in, const fs::path& scratch) {
    lame_t lame = lame_init();
    lame_set_in_samplerate(lame, static_cast<int>(in.rate));
    lame_set_num_channels(lame, 1);
    lame_set_mode(lame, MONO);
    lame_set_brate(lame, 128);
    lame_set_quality(lame, 7);
    lame_init_params(lame);
    // LAME's stated worst case is 1.25 bytes a sample plus 7200; the rest leaves room for the
    // final flush.
    std::vector<unsigned char> bytes(in.samples.size() * 5 / 4 + 7200 + 65536);
    int size =
        lame_encode_buffer_ieee_float(lame, in.samples.data(), in.samples.data(), static_cast<int>(in.samples.size()),
                                      bytes.data(), static_cast<int>(bytes.size()));
    // The encoder holds back its last frames until it is flushed. They go directly behind the
    // bytes already written, or the end of the excerpt would be lost.
    size += lame_encode_flush(lame, bytes.data() + size, static_cast<int>(bytes.size()) - size);
    lame_close(lame);
    FILE* f = std::fopen(scratch.c_str(), "wb");
    std::fwrite(bytes.data(), 1, static_cast<std::size_t>(size), f);
    std::fclose(f);
    Audio out = decode(scratch);
    fs::remove(scratch);
    return out;
}

// Converts to another sample rate with pitch and duration unchanged. The converter works with
// whole rates, so a fraction in `rate` is dropped there.
Audio resampled(const Audio& in, double rate) {
    SwrContext* swr = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(rate), &mono, AV_SAMPLE_FMT_FLT,
                        static_cast<int>(in.rate), 0, nullptr);
    swr_init(swr);
    Audio out;
    out.rate = rate;
    // The expected length plus 4096 samples of slack for rounding and the filter's delay. The
    // vector is cut to the true length at the end.
    out.samples.resize(static_cast<std::size_t>(in.samples.size() * rate / in.rate) + 4096);
    auto* o = reinterpret_cast<std::uint8_t*>(out.samples.data());
    const auto* i = reinterpret_cast<const std::uint8_t*>(in.samples.data());
    int got = swr_convert(swr, &o, static_cast<int>(out.samples.size()), &i, static_cast<int>(in.samples.size()));
    auto* tail = reinterpret_cast<std::uint8_t*>(out.samples.data() + got);
    // A null input drains the samples still waiting in the resampling filter; they are appended
    // after the first part.
    got += swr_convert(swr, &tail, static_cast<int>(out.samples.size()) - got, nullptr, 0);
    out.samples.resize(static_cast<std::size_t>(std::max(got, 0)));
    swr_free(&swr);
    return out;
}

// Played `speed` times as fast, pitch and tempo together.
Audio speedChanged(const Audio& in, double speed) {
    // Resamples, then labels the result with the old rate. At speed 1.02 one second at 44100 Hz
    // becomes about 43235 samples, which played at 44100 Hz last 0.98 s and sound 2 % higher.
    Audio out = resampled(in, in.rate / speed);
    out.rate = in.rate;
    return out;
}

// Feeds the audio in blocks of 8192 samples, the last one shorter, and takes the signature once
// everything has been appended.
Signature signatureOf(const Audio& audio) {
    SignatureGenerator generator(audio.rate);
    for (std::size_t at = 0; at < audio.samples.size(); at += 8192)
        generator.append(audio.samples.data() + at, std::min<std::size_t>(8192, audio.samples.size() - at));
    return generator.signature();
}

// Cuts a stretch at a random place. Audio no longer than the wanted length comes back whole, and
// then no random number is drawn.
Audio excerpt(const Audio& audio, double seconds, std::mt19937& rng) {
    const auto n = static_cast<std::size_t>(seconds * audio.rate);
    Audio out;
    out.rate = audio.rate;
    if (audio.samples.size() <= n) {
        out.samples = audio.samples;
        return out;
    }
    // Both ends of the range can be drawn; the highest start leaves exactly n samples.
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, audio.samples.size() - n)(rng);
    out.samples.assign(audio.samples.begin() + at, audio.samples.begin() + at + n);
    return out;
}

// Runs `body` once for each index below `count` and returns when all are done. The order is not
// fixed and several calls run at once, so a body may write only to what belongs to its own index.
// An exception that leaves `body` ends the program, as it would leave a thread.
void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body) {
    // Between 2 and 8 threads. hardware_concurrency may return 0 when it does not know, which
    // gives 2.
    const unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            // The atomic increment hands each index to a single thread, and a thread that finishes
            // early takes the next one. This evens out jobs of very different length.
            for (std::size_t i; (i = next++) < count;) body(i);
        });
    for (auto& thread : pool) thread.join();
}

// Uses the steady clock, so a change of the system time does not disturb the measurements.
double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// The steps depend on each other: the music folder must be complete before indexing starts, the
// index must be complete before queries run, and the tables need all results. A missed goal only
// clears `ok`, so one run shows every table and every miss.
int main() {
    const auto started = std::chrono::steady_clock::now();
    // Everything missing is collected first, so that one message names it all.
    std::vector<std::string> missing;
    for (const char* program : {"fluidsynth", "ffmpeg", "espeak-ng"})
        if (!onPath(program)) missing.push_back(program);
    for (const char* path : {kSoundfont, kMidiFolder, kSoundtrackFolders[0], kSoundtrackFolders[1]})
        if (!fs::exists(path)) missing.push_back(path);
    if (!missing.empty()) {
        std::fprintf(stderr, "identification accuracy: missing");
        for (const auto& m : missing) std::fprintf(stderr, " %s", m.c_str());
        std::fprintf(stderr, "\ninstall the Debian packages: %s\n", kPackages);
        return 1;
    }

    // An empty TMPDIR counts as not set.
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/karvona-accuracy-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return 1;
    const fs::path work(buffer.data());
    // Only `music` is given to the catalogue. Rendered files and scratch files lie directly in the
    // work folder and are therefore not indexed.
    const fs::path music = work / "music", outside = work / "outside";
    fs::create_directories(music);
    fs::create_directories(outside);
    // Removes the work folder on every return from main. It is created before the recognition
    // service and so destroyed after it, when the service no longer uses its files. The error code
    // keeps the destructor from throwing.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code e;
            fs::remove_all(path, e);
        }
    } cleanup{work};

    // The catalogue: soundtracks as shipped, rendered MIDI files and synthetic
    // sequences in every format the catalogue reads, each with its own tags.
    // One soundtrack in three is held out: music the catalogue never saw, on
    // which any match is a wrong one. KARVONA_ACCURACY_MUSIC names more
    // folders of music (separated by colons) for a wider measurement.
    std::vector<std::vector<std::string>> jobs;
    std::vector<fs::path> soundtracks;
    std::vector<std::string> folders(std::begin(kSoundtrackFolders), std::end(kSoundtrackFolders));
    if (const char* more = std::getenv("KARVONA_ACCURACY_MUSIC"))
        for (std::string list = more; !list.empty();) {
            // Without a colon, find returns npos, and the minimum makes the rest of the list the
            // last entry. Empty entries are skipped: "/a::/b" gives /a and /b. The erase also
            // removes the colon and stops at the end of the string.
            const auto colon = std::min(list.find(':'), list.size());
            if (colon > 0) folders.push_back(list.substr(0, colon));
            list.erase(0, colon + 1);
        }
    // Folders from the environment come last, so they do not change which of the standard tracks
    // are held out.
    for (const auto& folder : folders)
        for (const auto& ext : {".mp3", ".ogg", ".flac"})
            for (const auto& file : filesIn(folder, ext)) soundtracks.push_back(file);
    std::vector<fs::path> heldOut;
    for (std::size_t i = 0; i < soundtracks.size(); ++i) {
        // Positions 1, 4, 7 and so on are held out.
        if (i % 3 == 1) {
            heldOut.push_back(soundtracks[i]);
            continue;
        }
        // The number keeps files of the same name from different folders apart; copy_file throws
        // when its target exists.
        std::string name = std::to_string(i) + "-" + soundtracks[i].filename().string();
        std::replace(name.begin(), name.end(), ' ', '_');
        fs::copy_file(soundtracks[i], music / name);
    }
    const auto midis = filesIn(kMidiFolder, ".mid");
    const char* const formats[] = {".flac", ".m4a", ".opus", ".wav", ".mp3", ".ogg"};
    for (std::size_t i = 0; i < midis.size(); ++i) {
        // In the shell command below, the soundfont is $0, the MIDI file $1, the byte limit $2 and
        // this file $3. Passing them as arguments keeps the paths out of the script text. head
        // ends the pipeline at the limit, and ffmpeg must be told the sample format because raw
        // data has no header.
        const fs::path wav = work / (midis[i].stem().string() + ".wav");
        // The files play for up to half an hour; the first minutes are enough.
        jobs.push_back({"sh", "-c",
                        "fluidsynth -ni -q -g 0.7 -r 44100 -T raw -O s16 -F - \"$0\" \"$1\" 2>/dev/null | head -c $2 | "
                        "ffmpeg -nostdin -y -f s16le -ar 44100 -ac 2 -i - \"$3\"",
                        kSoundfont, midis[i].string(), std::to_string(kMidiSeconds * 44100 * 4), wav.string()});
    }
    // The rendering has to finish here, since the next batch of jobs reads these WAV files. A
    // failed rendering shows up later, when its WAV file cannot be read.
    parallelFor(jobs.size(), [&](std::size_t i) { run(jobs[i]); });
    jobs.clear();
    std::vector<Audio> syntheticHeldOut;
    for (std::size_t i = 0; i < midis.size(); ++i) {
        const fs::path wav = work / (midis[i].stem().string() + ".wav");
        // These play much of music000's music: none of them could be told
        // apart from it, in the catalogue or outside it.
        const std::string stem = midis[i].stem().string();
        if (stem == "music001" || stem == "music002" || stem == "music003") continue;
        // The last files in name order stay WAV files in the work folder and are only decoded as
        // strangers.
        if (i >= midis.size() - kHeldOutMidi) {
            heldOut.push_back(wav);
            continue;
        }
        // The formats are dealt out in turn, so the catalogue is tested on all its decoders and
        // not on one alone.
        const std::string ext = formats[i % std::size(formats)];
        const fs::path out = music / ("blupi-" + midis[i].stem().string() + ext);
        jobs.push_back({"ffmpeg", "-nostdin", "-y", "-i", wav.string(), "-ac", "2", "-metadata",
                        "title=Blupi " + midis[i].stem().string(), "-metadata", "artist=Planet Blupi", "-metadata",
                        "genre=Game", out.string()});
    }
    for (int s = 0; s < kCatalogueSynthetic + kHeldOutSynthetic; ++s) {
        // Seeds from 1000 on, with lengths of 50, 57, 64, 71 and 78 s in turn.
        Audio sequence = syntheticSequence(1000 + s, 50 + 7 * (s % 5));
        const fs::path wav = work / ("synthetic-" + std::to_string(s) + ".wav");
        writeWav(wav, sequence);
        if (s >= kCatalogueSynthetic) {
            heldOut.push_back(wav);
            continue;
        }
        // Starts three places further than the MIDI files, at .wav, and the twelve sequences use
        // each of the six formats twice.
        const std::string ext = formats[(s + 3) % std::size(formats)];
        jobs.push_back({"ffmpeg", "-nostdin", "-y", "-i", wav.string(), "-metadata",
                        "title=Sequence " + std::to_string(s), "-metadata", "artist=Karvona Synth",
                        (music / ("synthetic-" + std::to_string(s) + ext)).string()});
    }
    // These never touch the disk here; seeds from 5000 on keep them different from the catalogue's
    // sequences, and they last 40 to 55 s.
    for (int s = 0; s < kHeldOutSyntheticExtra; ++s)
        syntheticHeldOut.push_back(syntheticSequence(5000 + 37 * s, 40 + 5 * (s % 4)));
    // Speech from outside the catalogue.
    const fs::path speech = outside / "speech.wav";
    jobs.push_back({"espeak-ng", "-w", speech.string(), "-s", "150",
                    "The quick brown fox jumps over the lazy dog. A recorder keeps what the browser plays, and "
                    "nothing else. Every recording lands in a local library folder with a document beside it. "
                    "You can cut a range, tag it, preview it and export it as a compressed file or as plain "
                    "samples. Identification compares a short stretch with the music you already own, and it "
                    "says so when it finds nothing. Numbers like three, five and twelve seconds matter here, as "
                    "do the noise and the loudness of the room. Speech should never be taken for a song."});
    // A failed job is reported but does not stop the run. For the ffmpeg jobs the last argument is
    // the output file, which names the track that will be absent from the catalogue.
    parallelFor(jobs.size(), [&](std::size_t i) {
        if (run(jobs[i]) != 0) std::fprintf(stderr, "failed: %s\n", jobs[i].back().c_str());
    });
    const double prepared = seconds(started);

    // The index file lies in the new work folder, so each run indexes from nothing and the
    // measured time covers all the decoding.
    CatalogueOptions options;
    options.musicFolder = music;
    options.indexFile = work / "cache" / "index.idx";
    options.lowPriority = false;
    const auto indexingStarted = std::chrono::steady_clock::now();
    CatalogueRecognitionService service(options);
    service.startIndexing();
    service.waitUntilIndexed();
    const double indexing = seconds(indexingStarted);
    // Queries compare the track numbers from the service with positions in this index, so the
    // music folder must not change from here on.
    const auto index = service.index();
    double catalogueSeconds = 0;
    for (const auto& track : index->tracks()) catalogueSeconds += track.frames / kFramesPerSecond;
    std::printf(
        "catalogue: %zu tracks (%zu indexed), %.1f min of audio, %llu postings, index %.2f MB "
        "(%.2f MB per hour), indexed in %.1f s incl. decoding; prepared in %.1f s\n",
        index->tracks().size(), index->indexedTrackCount(), catalogueSeconds / 60,
        static_cast<unsigned long long>(index->postingCount()), index->byteSize() / 1e6,
        index->byteSize() / 1e6 / (catalogueSeconds / 3600), indexing, prepared);
    // With a small catalogue, good recall and few false matches would say little. The run goes on
    // to print its tables but ends as failed.
    bool ok = index->indexedTrackCount() >= 20;
    if (!ok) std::printf("FAIL: fewer than 20 tracks indexed\n");

    // Same positions as the index's tracks, so a query's track number serves for both. Tracks left
    // empty get no queries further down.
    std::vector<Audio> references(index->tracks().size());
    // A file the catalogue could not read has no queries.
    parallelFor(references.size(), [&](std::size_t i) {
        if (index->tracks()[i].indexed) references[i] = decode(index->tracks()[i].path);
    });
    // Whole tracks through the lossy codecs, excerpts taken afterwards.
    const char* const codecs[][2] = {{"libopus", ".opus"}, {"aac", ".m4a"}};
    // Belongs to the codecs above by position: Opus at 48k, AAC at 96k. `source` relies on the
    // same order, with 0 for Opus and 1 for AAC.
    const char* const codecRates[] = {"48k", "96k"};
    // Each track through both codecs, named apart by `name`.
    auto throughCodecs = [&](const std::vector<Audio>& tracks, const std::string& name) {
        // Indexed by codec, then by track. Coding each track once serves all excerpts cut from it
        // later.
        std::array<std::vector<Audio>, 2> coded;
        for (int c = 0; c < 2; ++c) {
            coded[c].resize(tracks.size());
            parallelFor(tracks.size(), [&](std::size_t i) {
                // Empty tracks stay empty, which keeps the positions in step with the input.
                if (tracks[i].samples.empty()) return;
                // Track and codec number are part of the name because several tracks are coded at
                // once in the same folder.
                const fs::path wav = work / (name + std::to_string(i) + "-" + std::to_string(c) + ".wav");
                const fs::path out = work / (name + std::to_string(i) + codecs[c][1]);
                writeWav(wav, tracks[i]);
                run({"ffmpeg", "-nostdin", "-y", "-i", wav.string(), "-c:a", codecs[c][0], "-b:a", codecRates[c],
                     out.string()});
                coded[c][i] = decode(out);
                fs::remove(wav);
                fs::remove(out);
            });
        }
        return coded;
    };
    const auto coded = throughCodecs(references, "ref");

    // The values index the table of names below and the rows of the recall table, so a new
    // condition needs its name at the same place. kConditions must stay last, as it is the count.
    enum Condition {
        kClean,
        kWhite10,
        kWhite5,
        kPink10,
        kPink5,
        kPink0,
        kMP3,
        kOpus,
        kAAC,
        kResampled,
        kSlower3,
        kSlower2,
        kSlower1,
        kFaster1,
        kFaster2,
        kFaster3,
        kConditions
    };
    const char* const conditions[] = {
        "clean",   "white 10 dB", "white 5 dB", "pink 10 dB", "pink 5 dB",  "pink 0 dB",  "MP3 128k",   "Opus 48k",
        "AAC 96k", "resampled",   "speed -3 %", "speed -2 %", "speed -1 %", "speed +1 %", "speed +2 %", "speed +3 %"};
    // Goals and table headings refer to these by position, 0 for 3 s up to 3 for 12 s, and
    // kLengths must match their number.
    const double lengths[] = {3, 5, 10, 12};
    constexpr int kLengths = 4;
    // Audio of a condition made from a clean excerpt (or the codec's copy).
    auto condition = [&](int c, Audio audio, std::mt19937& rng, std::size_t q) {
        // Clean, Opus and AAC fall through to the default: `source` has already picked the right
        // audio for them. The generator carries on from where the excerpt's offset was drawn, and
        // `q` names the MP3 scratch file, so it must differ between queries running at once.
        switch (c) {
            case kWhite10: audio.samples = withNoise(std::move(audio.samples), false, 10, rng); break;
            case kWhite5: audio.samples = withNoise(std::move(audio.samples), false, 5, rng); break;
            case kPink10: audio.samples = withNoise(std::move(audio.samples), true, 10, rng); break;
            case kPink5: audio.samples = withNoise(std::move(audio.samples), true, 5, rng); break;
            case kPink0: audio.samples = withNoise(std::move(audio.samples), true, 0, rng); break;
            case kMP3: audio = mp3RoundTrip(audio, work / ("q" + std::to_string(q) + ".mp3")); break;
            // Always a real change of rate: 48 kHz goes to 44.1 kHz and everything else to 48 kHz.
            case kResampled: audio = resampled(audio, audio.rate == 48000 ? 44100 : 48000); break;
            case kSlower3: audio = speedChanged(audio, 0.97); break;
            case kSlower2: audio = speedChanged(audio, 0.98); break;
            case kSlower1: audio = speedChanged(audio, 0.99); break;
            case kFaster1: audio = speedChanged(audio, 1.01); break;
            case kFaster2: audio = speedChanged(audio, 1.02); break;
            case kFaster3: audio = speedChanged(audio, 1.03); break;
            default: break;
        }
        return audio;
    };
    // Returns a reference, so whole tracks are not copied for each query.
    auto source = [&](int c, std::size_t track) -> const Audio& {
        return c == kOpus ? coded[0][track] : c == kAAC ? coded[1][track] : references[track];
    };
    // Condition and length are positions in the tables above. The seed alone decides the offset
    // and the noise, so a query gives the same audio whichever thread runs it.
    struct Query {
        std::size_t track;
        int condition;
        int length;
        unsigned seed;
    };
    // One query for each track, condition, length and offset. The seed packs the four numbers so
    // that none repeats: track 1, condition 2, length 3 and offset 5 give ((31 + 2) * 4 + 3) * 16
    // + 5 = 2165. This holds while there are at most 31 conditions and 16 offsets.
    std::vector<Query> queries;
    for (std::size_t t = 0; t < references.size(); ++t)
        for (int c = 0; c < kConditions && !references[t].samples.empty(); ++c)
            for (int l = 0; l < kLengths; ++l)
                for (int k = 0; k < kOffsetsPerTrack; ++k)
                    queries.push_back({t, c, l, static_cast<unsigned>(((t * 31 + c) * kLengths + l) * 16 + k)});
    // Plain ints and not bools: a vector of bool packs neighbours into one word, and threads
    // writing different queries would then disturb each other.
    std::vector<int> hits(queries.size(), 0);
    std::vector<double> matchedSignificance(queries.size(), 0);
    std::vector<Hearing> trueHearing(queries.size());
    const auto queriesStarted = std::chrono::steady_clock::now();
    parallelFor(queries.size(), [&](std::size_t q) {
        const Query& query = queries[q];
        std::mt19937 rng(query.seed);
        const Audio audio = condition(
            query.condition, excerpt(source(query.condition, query.track), lengths[query.length], rng), rng, q);
        const Signature signature = signatureOf(audio);
        const auto found = service.identify(signature);
        // A match with another track of the catalogue counts as a miss, the same as no match.
        hits[q] = found && found->track == query.track;
        if (found) matchedSignificance[q] = found->significance;

        // For setting the acceptance thresholds: each query's best track,
        // and what its audio says.
        const auto best = index->bestTrack(signature);
        // Only the right track is compared here, and only from kHeardFrom on. The other queries
        // keep a default Hearing.
        if (best && best->track == query.track && best->significance >= kHeardFrom)
            trueHearing[q] = hearCandidate(signature, *best, index->tracks()[best->track]);
        // One line a query, meant for choosing thresholds; a significance of -99 means no best
        // track at all.
        if (std::getenv("KARVONA_ACCURACY_SIGNIFICANCE"))
            std::printf(
                "catalogue query: %s, %.0f s, right track %d, significance %.2f, aligned %u, spread %u, elsewhere %u, "
                "presence %.2f-%.2f of %u, query %.2f-%.2f of %u, %s at %lld\n",
                conditions[query.condition], lengths[query.length], best && best->track == query.track,
                best ? best->significance : -99, best ? best->alignedHashes : 0, best ? best->spreadParts : 0,
                best ? best->elsewhere : 0, trueHearing[q].low, trueHearing[q].high, trueHearing[q].audible,
                trueHearing[q].queryLow, trueHearing[q].queryHigh, trueHearing[q].queryAudible,
                index->tracks()[query.track].path.c_str(), best ? static_cast<long long>(best->offsetFrames) : 0LL);
        // `best` can name a track even when the service accepted none, which tells a rejected
        // candidate from a wrong one.
        if (!hits[q] && std::getenv("KARVONA_ACCURACY_VERBOSE")) {
            std::printf(
                "miss: %s, %s, %.0f s: %zu landmarks, best track %s with %u aligned at speed %.3f, "
                "significance %.1f, runner-up %u, presence %.2f-%.2f of %u\n",
                index->tracks()[query.track].path.c_str(), conditions[query.condition], lengths[query.length],
                signature.landmarks.size(), best ? index->tracks()[best->track].path.c_str() : "none",
                best ? best->alignedHashes : 0, best ? best->speed : 0, best ? best->significance : 0,
                best ? best->runnerUp : 0, trueHearing[q].low, trueHearing[q].high, trueHearing[q].audible);
        }
    });
    const double queryTime = seconds(queriesStarted);

    double recall[kConditions][kLengths] = {};
    std::printf("\nrecall (%d excerpts a cell, random offsets)\n%-12s %8s %8s %8s %8s\n",
                int(references.size()) * kOffsetsPerTrack, "condition", "3 s", "5 s", "10 s", "12 s");
    for (int c = 0; c < kConditions; ++c) {
        std::printf("%-12s", conditions[c]);
        for (int l = 0; l < kLengths; ++l) {
            int n = 0, good = 0;
            for (std::size_t q = 0; q < queries.size(); ++q)
                if (queries[q].condition == c && queries[q].length == l) {
                    ++n;
                    good += hits[q];
                }
            // A cell without queries counts as 0 %, so its goal fails instead of passing
            // unnoticed.
            recall[c][l] = n ? 100.0 * good / n : 0;
            std::printf(" %7.1f%%", recall[c][l]);
        }
        std::printf("\n");
    }
    // Compares one cell of the finished table with its minimum, so it may be called only after the
    // loops above.
    auto goal = [&](int c, int l, double minimum) {
        if (recall[c][l] >= minimum) return;
        std::printf("FAIL: %s at %.0f s: %.1f%% is under %.0f%%\n", conditions[c], lengths[l], recall[c][l], minimum);
        ok = false;
    };
    // 5 and 10 s at least as good as the former rule (at least 15 aligned
    // hashes and twice the runner-up's, at the query's own speed) on this
    // catalogue, which found nothing at ±3 % and 65 % / 86 % in pink noise at 0 dB.
    goal(kClean, 0, 97);
    // The lengths of 5, 10 and 12 s. Clean audio is the only condition with goals at 3 s and 12 s.
    for (int l = 1; l < kLengths; ++l) goal(kClean, l, 99);
    // Each row holds a condition and its minimum at 5 s; at 10 s all of them need 98 %. The
    // conditions are stored as doubles here and cast back when used. Resampled audio appears in
    // the table without a goal.
    const double goals[][2] = {{kWhite10, 96}, {kWhite5, 94}, {kPink10, 96}, {kPink5, 87},
                               {kMP3, 98},     {kOpus, 98},   {kAAC, 98}};
    for (const auto& [c, fiveSeconds] : goals) {
        goal(static_cast<int>(c), 1, fiveSeconds);
        goal(static_cast<int>(c), 2, 98);
    }
    // Noise as strong as the music itself, hence the lower goals.
    goal(kPink0, 1, 70);
    goal(kPink0, 2, 95);
    for (int c : {kSlower3, kSlower2, kSlower1, kFaster1, kFaster2, kFaster3}) {
        goal(c, 1, 80);
        goal(c, 2, 90);
    }

    // Nothing from outside the catalogue may match. Held-out music in every
    // condition and length the catalogue queries had, then speech, noise and
    // silence.
    std::vector<Audio> strangers;
    for (const auto& path : heldOut) {
        // A file that cannot be decoded is named and left out; the rest of the measurement still
        // counts.
        try {
            strangers.push_back(decode(path));
        } catch (const std::exception&) {
            std::printf("held-out file not read: %s\n", path.c_str());
        }
    }
    // Strangers before this position were read from files, those from it on were made in memory.
    // The excerpts' kind is chosen by it.
    const std::size_t heldOutMusic = strangers.size();
    for (const auto& sequence : syntheticHeldOut) strangers.push_back(sequence);
    if (std::getenv("KARVONA_ACCURACY_VERBOSE"))
        for (std::size_t s = 0; s < heldOut.size(); ++s) std::printf("held out %zu: %s\n", s, heldOut[s].c_str());
    const auto strangersCoded = throughCodecs(strangers, "held");
    const Audio speechAudio = decode(speech);
    // `source` is a position in the strangers and matters only for kinds that begin with
    // "held-out"; the others leave it at 0. The tallies below recognise held-out music by that
    // same prefix, so a new kind must use or avoid it with care.
    struct Stranger {
        std::string kind;
        unsigned seed;
        int length;
        std::size_t source;
        int condition;
    };
    // Each stranger gives 16 conditions * 4 lengths * 3 excerpts = 192 entries. The seeds are
    // built as for the catalogue's queries but start at 7,000,000, which keeps the two ranges
    // apart for up to some 3,500 tracks.
    std::vector<Stranger> excerpts;
    for (std::size_t s = 0; s < strangers.size(); ++s)
        for (int c = 0; c < kConditions; ++c)
            for (int l = 0; l < kLengths; ++l)
                for (int k = 0; k < kHeldOutPerCell; ++k)
                    excerpts.push_back({s < heldOutMusic ? "held-out music" : "held-out sequence",
                                        static_cast<unsigned>(((s * 31 + c) * kLengths + l) * 16 + k + 7'000'000), l, s,
                                        c});
    // k % 4 goes through the four lengths in turn, so these 48 are twelve of each.
    for (int k = 0; k < 48; ++k) excerpts.push_back({"speech", static_cast<unsigned>(50000 + k), k % 4, 0, kClean});
    for (int k = 0; k < 32; ++k)
        excerpts.push_back({"white noise", static_cast<unsigned>(60000 + k), k % 4, 0, kClean});
    for (int k = 0; k < 32; ++k) excerpts.push_back({"pink noise", static_cast<unsigned>(70000 + k), k % 4, 0, kClean});
    for (int k = 0; k < 12; ++k) excerpts.push_back({"silence", static_cast<unsigned>(80000 + k), k % 4, 0, kClean});
    std::vector<int> falseMatches(excerpts.size(), 0);
    // -99 stands for a query without a best track and sorts below the real values.
    std::vector<double> strangerSignificance(excerpts.size(), -99);
    std::vector<Hearing> strangerHearing(excerpts.size());
    parallelFor(excerpts.size(), [&](std::size_t e) {
        const Stranger& stranger = excerpts[e];
        std::mt19937 rng(stranger.seed);
        const double length = lengths[stranger.length];
        Audio audio;
        // rfind from position 0 is a test for the prefix.
        if (stranger.kind.rfind("held-out", 0) == 0) {
            const int c = stranger.condition;
            const Audio& from = c == kOpus  ? strangersCoded[0][stranger.source]
                                : c == kAAC ? strangersCoded[1][stranger.source]
                                            : strangers[stranger.source];
            // Made exactly as for the catalogue's queries, so recall and false matches are
            // measured under the same conditions. The offset of 1,000,000 gives the MP3 scratch
            // files numbers of their own.
            audio = condition(c, excerpt(from, length, rng), rng, 1'000'000 + e);
        } else if (stranger.kind == "speech") {
            audio = excerpt(speechAudio, length, rng);
        } else {
            audio.rate = 48000;
            const auto n = static_cast<std::size_t>(length * audio.rate);
            if (stranger.kind == "white noise")
                audio.samples = whiteNoise(n, rng);
            else if (stranger.kind == "pink noise")
                audio.samples = pinkNoise(n, rng);
            else
                audio.samples.assign(n, 0.0f);
            // Brings the noise to a tenth of its strength, a mean square near 0.01 for white
            // noise; silence stays exactly zero.
            for (float& v : audio.samples) v *= 0.1f;
        }
        const Signature signature = signatureOf(audio);
        const auto found = service.identify(signature);
        // There is no right answer for this audio, so any match is a false one.
        falseMatches[e] = found.has_value();
        const auto best = index->bestTrack(signature);
        strangerSignificance[e] = best ? best->significance : -99;
        // Unlike for the catalogue's queries, any best track is compared, since each one is a
        // wrong candidate that the audio check ought to turn down.
        if (best && best->significance >= kHeardFrom)
            strangerHearing[e] = hearCandidate(signature, *best, index->tracks()[best->track]);
        if (std::getenv("KARVONA_ACCURACY_SIGNIFICANCE"))
            std::printf(
                "outside query: %s, %s, %.0f s, significance %.2f, aligned %u, spread %u, elsewhere %u, "
                "presence %.2f-%.2f of %u, query %.2f-%.2f of %u\n",
                stranger.kind.c_str(), conditions[stranger.condition], length, strangerSignificance[e],
                best ? best->alignedHashes : 0, best ? best->spreadParts : 0, best ? best->elsewhere : 0,
                strangerHearing[e].low, strangerHearing[e].high, strangerHearing[e].audible,
                strangerHearing[e].queryLow, strangerHearing[e].queryHigh, strangerHearing[e].queryAudible);
        if (found && std::getenv("KARVONA_ACCURACY_VERBOSE"))
            std::printf(
                "false match: %s %zu (%s, %.0f s) matched %s with %u aligned at speed %.3f, significance %.1f\n",
                stranger.kind.c_str(), stranger.source, conditions[stranger.condition], length,
                index->tracks()[found->track].path.c_str(), found->alignedHashes, found->speed, found->significance);
    });

    // Held-out music: false matches by condition and length.
    int totalFalse = 0, heldOutExcerpts = 0;
    std::printf(
        "\nfalse matches on held-out music (%zu tracks never in the catalogue, %zu of them real music; %d "
        "excerpts a cell)\n%-12s %8s %8s %8s %8s\n",
        strangers.size(), heldOutMusic, int(strangers.size()) * kHeldOutPerCell, "condition", "3 s", "5 s", "10 s",
        "12 s");
    for (int c = 0; c < kConditions; ++c) {
        std::printf("%-12s", conditions[c]);
        for (int l = 0; l < kLengths; ++l) {
            int n = 0, bad = 0;
            for (std::size_t e = 0; e < excerpts.size(); ++e)
                if (excerpts[e].kind.rfind("held-out", 0) == 0 && excerpts[e].condition == c &&
                    excerpts[e].length == l) {
                    ++n;
                    bad += falseMatches[e];
                }
            // Held-out excerpts are added up here and the other kinds in the loop after the table,
            // so each false match enters the total once.
            heldOutExcerpts += n;
            totalFalse += bad;
            std::printf(" %8d", bad);
        }
        std::printf("\n");
    }
    std::map<std::string, std::pair<int, int>> byKind;
    for (std::size_t e = 0; e < excerpts.size(); ++e) {
        // The first use of a kind creates its pair with both counts at zero.
        auto& [n, bad] = byKind[excerpts[e].kind];
        ++n;
        bad += falseMatches[e];
        if (excerpts[e].kind.rfind("held-out", 0) != 0) totalFalse += falseMatches[e];
    }
    std::printf("false matches by kind:");
    for (const auto& [kind, counts] : byKind) std::printf(" %s %d/%d;", kind.c_str(), counts.second, counts.first);
    // What the acceptance threshold is chosen from: how far chance goes on
    // music the catalogue never saw, against where true matches start.
    std::vector<double> chance(strangerSignificance), inside;
    // Only queries matched with the right track count as true matches.
    for (std::size_t q = 0; q < queries.size(); ++q)
        if (hits[q]) inside.push_back(matchedSignificance[q]);
    // `at` as well as front and back below need sorted values.
    std::sort(chance.begin(), chance.end());
    std::sort(inside.begin(), inside.end());
    // Takes the value at that fraction of the sorted list: with 200 values, 0.01 is position 2 and
    // 0.99 position 198. The minimum keeps a fraction of 1 inside the list.
    auto at = [](const std::vector<double>& v, double fraction) {
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(fraction * v.size()))];
    };
    std::printf(
        "\nsignificance of the best track, held out: 99th percentile %.2f, highest %.2f; true matches: lowest %.2f, "
        "1st percentile %.2f (threshold %.1f)\n",
        at(chance, 0.99), chance.empty() ? 0.0 : chance.back(), inside.empty() ? 0.0 : inside.front(), at(inside, 0.01),
        kMinimumSignificance);
    // And what the thresholds on the track's audio are chosen from: how much
    // of a track's peaks chance and shared material bring, against true
    // matches, of best tracks at significance kHeardFrom or more.
    std::vector<double> heldLow, heldAgreeingLow, heldHigh, trueLow, trueHigh;
    int heldConfirmed = 0, trueConfirmed = 0, trueHeard = 0;
    for (const Hearing& h : strangerHearing) {
        heldConfirmed += confirms(h);
        // With too few audible peaks the bounds say little about the track, so such comparisons
        // stay out of the percentiles. The confirmed count above includes whatever `confirms`
        // accepts.
        if (!h.heard || h.audible < kMinimumAudiblePeaks) continue;
        heldLow.push_back(h.low);
        heldHigh.push_back(h.high);
        // Keeps the cases that the query's own peaks cannot rule out: too few of them to judge, or
        // an upper bound that still reaches the confirming share.
        if (h.queryAudible < kMinimumAudiblePeaks || h.queryHigh >= kQueryConfirmingPresence)
            heldAgreeingLow.push_back(h.low);
    }
    // Holds every query whose best track was the right one from kHeardFrom on, whether or not the
    // service accepted it, so rejected true matches show here too.
    for (const Hearing& h : trueHearing) {
        trueConfirmed += confirms(h);
        if (!h.heard || h.audible < kMinimumAudiblePeaks) continue;
        ++trueHeard;
        trueLow.push_back(h.low);
        trueHigh.push_back(h.high);
    }
    for (auto* v : {&heldLow, &heldAgreeingLow, &heldHigh, &trueLow, &trueHigh}) std::sort(v->begin(), v->end());
    auto highest = [](const std::vector<double>& v) { return v.empty() ? 0.0 : v.back(); };
    std::printf(
        "share of the best track's audible peaks the query holds, one-sided 95 %% bounds, at significance %.0f or "
        "more: held out, %zu heard, %d confirmed: highest lower bound %.2f (%.2f where the query's own peaks do not "
        "tell against it), highest upper bound %.2f; true matches, %d heard, %d confirmed: lower bound in the 1st "
        "percentile %.2f, lowest upper bound %.2f (confirmed from %.2f, refuted under %.2f)\n",
        kHeardFrom, heldLow.size(), heldConfirmed, highest(heldLow), highest(heldAgreeingLow), highest(heldHigh),
        trueHeard, trueConfirmed, at(trueLow, 0.01), trueHigh.empty() ? 0.0 : trueHigh.front(), kConfirmingPresence,
        kRefutingPresence);
    std::printf("in all %d false matches among %zu excerpts from outside the catalogue\n", totalFalse, excerpts.size());
    // One false match is enough to fail. The minimum of 1000 excerpts keeps a run with hardly any
    // held-out music from passing: at 192 excerpts a track it takes at least six tracks.
    if (totalFalse > 0 || heldOutExcerpts < 1000) {
        std::printf("FAIL: %d false matches\n", totalFalse);
        ok = false;
    }
    std::printf("\n%zu queries in %.0f s; %s in %.0f s\n", queries.size() + excerpts.size(), queryTime,
                ok ? "all goals met" : "goals missed", seconds(started));
    // The exit status is what a test runner sees: 0 only when every goal was met.
    return ok ? 0 : 1;
}
