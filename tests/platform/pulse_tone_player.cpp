// A playback client for the capture tests: plays sine tones on a PulseAudio
// server, one playback stream per tone, driven by commands on standard input.
//
//   play ID HZ AMPLITUDE [LATENCY_MS]        a new stream on this client
//   play-new-client ID HZ AMPLITUDE [LATENCY_MS]
//                                            a new stream on a second
//                                            connection of this process
//   stop ID                                  ends that stream
//   quit
//
// Answers "ready" once connected, "playing ID SINK_INPUT" once a stream runs
// and "stopped ID"; "error ..." on failures. The server, the sink and the
// client's properties come from the usual PULSE_SERVER, PULSE_SINK and
// PULSE_PROP variables, its application name from KARVONA_TONE_PLAYER_NAME.

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint8_t kChannels = 2;

// Both are set in main before the loop runs, so the callbacks can use them without a null check.
pa_mainloop* gLoop = nullptr;
pa_context* gContext = nullptr;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Output to a pipe is fully buffered by default, so without the flush a reader waiting for the
    // answer would get nothing.
    std::fflush(stdout);
}

// The application name the client goes by: browsers name theirs after
// themselves, which PULSE_PROP cannot override.
const char* clientName() {
    const char* name = std::getenv("KARVONA_TONE_PLAYER_NAME");
    return name && *name ? name : "tone player";
}

// Its address is handed to PulseAudio as callback userdata, so a tone must stay in place while its
// stream or own context can still call back.
struct Tone {
    std::string id;
    double frequency = 0;
    double amplitude = 0;
    // Carried from one write callback to the next, so the sine goes on without a jump between
    // blocks.
    double phase = 0;
    int latencyMs = 40;
    pa_context* context = nullptr;  // a context of its own, or gContext
    pa_stream* stream = nullptr;
};

// Held by pointer, so that the addresses given to the callbacks don't depend on where the map
// keeps its values.
std::map<std::string, std::unique_ptr<Tone>> gTones;

// Fills what the server asks for. A frame is two 4-byte floats, so a request of 15360 bytes
// becomes 1920 frames, or 40 ms.
void onWrite(pa_stream* stream, std::size_t bytes, void* userdata) {
    auto* tone = static_cast<Tone*>(userdata);
    const std::size_t frames = bytes / (sizeof(float) * kChannels);
    std::vector<float> samples(frames * kChannels);
    // Radians per frame: 440 Hz gives about 0.0576.
    const double step = 2 * std::numbers::pi * tone->frequency / kRate;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const float value = static_cast<float>(tone->amplitude * std::sin(tone->phase));
        // Wrapping at a full turn keeps the phase small, so a long tone loses no precision.
        tone->phase = std::fmod(tone->phase + step, 2 * std::numbers::pi);
        for (std::uint8_t channel = 0; channel < kChannels; ++channel) samples[frame * kChannels + channel] = value;
    }
    // With no free callback the library copies the samples, so the local vector may go once this
    // returns.
    pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

void onStreamState(pa_stream* stream, void* userdata) {
    auto* tone = static_cast<Tone*>(userdata);
    switch (pa_stream_get_state(stream)) {
        // The sink-input index exists only once the stream is ready, hence the answer from here
        // and not from the play command.
        case PA_STREAM_READY: say("playing " + tone->id + " " + std::to_string(pa_stream_get_index(stream))); break;
        case PA_STREAM_FAILED:
            say("error stream " + tone->id + " " + pa_strerror(pa_context_errno(tone->context)));
            break;
        default: break;
    }
}

// Needs a context that is already ready. The callbacks are set before connecting so that no state
// change is missed.
void openStream(Tone& tone) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
    tone.stream = pa_stream_new(tone.context, ("tone " + tone.id).c_str(), &spec, nullptr);
    pa_stream_set_state_callback(tone.stream, onStreamState, &tone);
    pa_stream_set_write_callback(tone.stream, onWrite, &tone);
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // 40 ms at 48000 Hz and 8 bytes a frame is 15360 bytes. The fields set to -1 leave the choice
    // to the server, and PA_STREAM_ADJUST_LATENCY below makes this target cover the sink's buffer
    // too.
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(tone.latencyMs * PA_USEC_PER_MSEC, &spec));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(tone.stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
        say("error connect " + tone.id);
    }
}

void onToneContextState(pa_context* context, void* userdata) {
    auto* tone = static_cast<Tone*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY && !tone->stream) openStream(*tone);
    // Costs only this tone; the loop and the other streams go on, unlike a failure of the main
    // context.
    if (state == PA_CONTEXT_FAILED) say("error context " + tone->id);
}

// Must run before the tone is destroyed: clearing the stream's callbacks first keeps them from
// reaching a dead tone. The shared context is left open for the other tones.
void closeTone(Tone& tone) {
    if (tone.stream) {
        pa_stream_set_state_callback(tone.stream, nullptr, nullptr);
        pa_stream_set_write_callback(tone.stream, nullptr, nullptr);
        pa_stream_disconnect(tone.stream);
        pa_stream_unref(tone.stream);
        tone.stream = nullptr;
    }
    if (tone.context != gContext) {
        pa_context_disconnect(tone.context);
        pa_context_unref(tone.context);
    }
}

void command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "quit") {
        pa_mainloop_quit(gLoop, 0);
    } else if (verb == "play" || verb == "play-new-client") {
        auto tone = std::make_unique<Tone>();
        in >> tone->id >> tone->frequency >> tone->amplitude;
        // A failed read can leave 0 in the field, so the default is set again.
        if (!(in >> tone->latencyMs)) tone->latencyMs = 40;
        // Taken before the move empties the pointer; the tone itself stays where it is.
        Tone& added = *tone;
        gTones[tone->id] = std::move(tone);
        if (verb == "play") {
            // Ready by now, since commands are read only after onContextState saw it so.
            added.context = gContext;
            openStream(added);
        } else {
            // Connecting finishes later in the loop, so onToneContextState opens the stream.
            added.context = pa_context_new(pa_mainloop_get_api(gLoop), clientName());
            pa_context_set_state_callback(added.context, onToneContextState, &added);
            pa_context_connect(added.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        }
    } else if (verb == "stop") {
        std::string id;
        in >> id;
        auto it = gTones.find(id);
        if (it == gTones.end()) return say("error unknown " + id);
        closeTone(*it->second);
        gTones.erase(it);
        say("stopped " + id);
    } else if (!verb.empty()) {
        say("error command " + verb);
    }
}

// Input not yet ended by a newline, kept for the next read.
std::string gInput;

void onInput(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void*) {
    char chunk[512];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) {
        pa_mainloop_quit(gLoop, 0);  // the test went away
        return;
    }
    gInput.append(chunk, static_cast<std::size_t>(got));
    // One read may bring half a command or several: "stop a\nsto" runs the first and keeps "sto".
    for (std::size_t end; (end = gInput.find('\n')) != std::string::npos;) {
        const std::string line = gInput.substr(0, end);
        gInput.erase(0, end + 1);
        command(line);
    }
}

void onContextState(pa_context* context, void*) {
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            say("ready");
            pa_mainloop_api* api = pa_mainloop_get_api(gLoop);
            // Input is watched only from here on; commands sent earlier wait in the pipe.
            api->io_new(api, STDIN_FILENO, PA_IO_EVENT_INPUT, onInput, nullptr);
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            say(std::string("error context ") + pa_strerror(pa_context_errno(context)));
            pa_mainloop_quit(gLoop, 1);
            break;
        default: break;
    }
}

}  // namespace

int main() {
    gLoop = pa_mainloop_new();
    gContext = pa_context_new(pa_mainloop_get_api(gLoop), clientName());
    pa_context_set_state_callback(gContext, onContextState, nullptr);
    // Success only means that the attempt has begun; its outcome reaches onContextState once the
    // loop runs. The flag keeps the library from starting a server of its own.
    if (pa_context_connect(gContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        say(std::string("error connect ") + pa_strerror(pa_context_errno(gContext)));
        return 1;
    }
    int result = 0;
    // Gets the value given to pa_mainloop_quit: 0 after quit or end of input, 1 when the main
    // connection is lost.
    pa_mainloop_run(gLoop, &result);
    // Streams go before their context and contexts before the loop, as each relies on the next.
    for (auto& [id, tone] : gTones) closeTone(*tone);
    gTones.clear();
    pa_context_disconnect(gContext);
    pa_context_unref(gContext);
    pa_mainloop_free(gLoop);
    return result;
}
