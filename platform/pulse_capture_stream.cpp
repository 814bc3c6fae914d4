/*
 * Records the playback streams that a filter lets in and mixes them into sample buffers.
 * startCapture() waits for the connection, then onReady() subscribes to sink-input events and
 * lists the existing ones; both paths end in consider(), which opens a record stream through
 * attach(). onStreamRead() feeds the mixer, which calls deliver() to queue buffers for the
 * outputs, and a timer advances the mixer while nothing arrives. State is touched with the
 * connection's loop locked, whereas calls to outputs and the delegate run on other queues behind a
 * shared gate. A stop, a lost connection and a failed start all go through teardown().
 */
#include "platform/pulse_capture_stream.h"
#include "common/text.h"

#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>

#include <list>
#include <map>
#include <mutex>

#include "audio/audio_file.h"
#include "audio/sample_buffer.h"
#include "common/serial_queue.h"
#include "platform/capture_mixer.h"
#include "platform/pulse_capture_clients.h"
#include "platform/pulse_capture_connection.h"

namespace karvona {

namespace {

// Record streams ask the server for fragments of this length; longer ones
// would delay the meter, shorter ones would make the whole server graph
// (PipeWire's quantum follows the lowest latency asked for) wake more often.
constexpr pa_usec_t kFragmentUsec = 20 * PA_USEC_PER_MSEC;
// How often the clock advances the timeline while no stream delivers; each
// delivery advances it itself and puts the clock off by kQuietUsec, so that a
// playing stream costs no extra wake-ups.
constexpr pa_usec_t kTickUsec = 20 * PA_USEC_PER_MSEC;
// Longer than a fragment on purpose: with deliveries 20 ms apart, a timer set 30 ms ahead is moved
// again about 10 ms before it would fire.
constexpr pa_usec_t kQuietUsec = 30 * PA_USEC_PER_MSEC;
// A record stream the server ends before it delivered anything is opened
// again at most this many times in a row.
constexpr int kMaxFruitlessAttaches = 3;

// Lets output and delegate calls through until the stream object goes; held
// during each call so that none is still running once the destructor returns.
struct Gate {
    // Recursive, because an output or delegate call that destroys the stream reaches the
    // destructor on the same thread with the mutex already held. Tasks share ownership of the
    // gate, so it outlives the stream.
    std::recursive_mutex mutex;
    bool open = true;
};

}  // namespace

// The working half of the stream, used under the loop's lock. libpulse callbacks and the mixer
// hold its address, so it must not move.
struct PulseCaptureStream::State {
    enum class Phase { Idle, Starting, Capturing };

    // One record stream and the sink-input it listens to. libpulse gets its address as callback
    // data, so it lives on the heap and its callbacks are cleared before it is destroyed.
    struct Attachment {
        State* state = nullptr;
        std::uint32_t sinkInput = PA_INVALID_INDEX;
        pa_stream* stream = nullptr;
        CaptureMixer::StreamId mixerId = 0;
        // Set at the first data or hole; streamEnded() uses it to tell a stream that worked from a
        // fruitless attempt.
        bool delivered = false;
    };

    // An introspection request in flight; cancelled when the capture stops.
    struct Query {
        State* state = nullptr;
        pa_operation* operation = nullptr;
        // The end of the initial listing completes the start; the end of a single lookup must not.
        bool startListing = false;
    };

    // Neither pointer is owned. The caller keeps the output and its queue alive for as long as the
    // stream exists.
    struct Output {
        CaptureStreamOutput* output;
        SerialQueue* queue;
    };

    // The filter is copied because consider() narrows it while capturing.
    State(std::shared_ptr<PulseConnection> connection_, const CaptureContentFilter& filter_,
          const CaptureConfiguration& configuration_, CaptureStreamDelegate& delegate_)
        : connection(std::move(connection_)),
          filter(filter_),
          configuration(configuration_),
          delegate(&delegate_),
          gate(std::make_shared<Gate>()),
          format(AudioFormat::standard(configuration_.sampleRate, configuration_.channelCount)),
          mixer(mixerOptions(configuration_),
                [this](std::vector<std::vector<float>> channels) { deliver(std::move(channels)); }) {}

    static CaptureMixer::Options mixerOptions(const CaptureConfiguration& configuration) {
        CaptureMixer::Options options;
        options.sampleRate = configuration.sampleRate;
        options.channels = configuration.channelCount;
        return options;
    }

    // The casts cut off what does not fit, so configurationValid() has to pass before the result
    // is used. The float format matches the cast in onStreamRead().
    pa_sample_spec sampleSpec() const {
        pa_sample_spec spec;
        spec.format = PA_SAMPLE_FLOAT32LE;
        spec.rate = static_cast<std::uint32_t>(configuration.sampleRate);
        spec.channels = static_cast<std::uint8_t>(configuration.channelCount);
        return spec;
    }

    bool configurationValid() const {
        // Checked before the cast to 8 bits, which would turn 258 channels into 2.
        if (configuration.channelCount == 0 || configuration.channelCount > PA_CHANNELS_MAX) return false;
        // Refuses fractional rates: 44100.5 becomes 44100 in the cast and no longer compares
        // equal.
        if (configuration.sampleRate != static_cast<double>(static_cast<std::uint32_t>(configuration.sampleRate))) {
            return false;
        }
        const pa_sample_spec spec = sampleSpec();
        return pa_sample_spec_valid(&spec) != 0;
    }

    // ---- start and stop

    void start(CaptureCompletion completion) {
        // A second start while starting or capturing gets an error and leaves the running capture
        // as it is.
        if (phase != Phase::Idle) {
            post(std::move(completion), PulseConnection::errorFor(PA_ERR_BADSTATE));
            return;
        }
        if (!configurationValid()) {
            post(std::move(completion), PulseConnection::errorFor(PA_ERR_INVALID));
            return;
        }
        phase = Phase::Starting;
        startCompletion = std::move(completion);
        const PulseConnection::Id id =
            connection->whenReady([this](pa_context* ready, const std::optional<PlatformError>& error) {
                // The connection has dropped this handler already, so there is nothing left for
                // teardown() to cancel.
                readyId = 0;
                onReady(ready, error);
            });
        // The handler may have run before whenReady() returned. Then either the context is set or
        // the phase has left Starting, and the id must not be kept. Otherwise teardown() needs it
        // to cancel the wait.
        if (phase == Phase::Starting && !context) readyId = id;
    }

    void onReady(pa_context* ready, const std::optional<PlatformError>& error) {
        if (phase != Phase::Starting) return;
        if (error) {
            finishStart(*error);
            return;
        }
        context = ready;
        failureId = connection->addFailureHandler([this](const PlatformError& lost) { connectionLost(lost); });
        // Subscribed before the listing, so a stream opened meanwhile is
        // either listed or announced (or both).
        sinkInputId = connection->addSinkInputHandler(
            [this](pa_subscription_event_type_t type, std::uint32_t index) { onSinkInputEvent(type, index); });
        // The mixer's timeline starts on the same clock that append() and tick() are given later.
        // The timer below uses libpulse's own clock, and the two are not mixed.
        mixer.start(PulseConnection::now());
        timer = pa_context_rttime_new(context, pa_rtclock_now() + kTickUsec, &State::onTimer, this);

        auto query = std::make_unique<Query>();
        query->state = this;
        query->startListing = true;
        // The start is not complete yet: onSinkInputInfo() finishes it when the listing ends, so
        // matching streams already playing are considered before the completion is posted.
        query->operation = pa_context_get_sink_input_info_list(context, &State::onSinkInputInfo, query.get());
        if (!query->operation) {
            finishStart(PulseConnection::errorFor(pa_context_errno(context)));
            return;
        }
        queries.push_back(std::move(query));
    }

    // Ends the Starting phase either way. The completion is moved out first, so it is posted once
    // even if a stop or a lost connection comes close behind.
    void finishStart(const std::optional<PlatformError>& error) {
        CaptureCompletion completion = std::move(startCompletion);
        startCompletion = nullptr;
        if (error) {
            // Also releases what onReady() had set up before the failure, and returns the phase to
            // Idle.
            teardown();
        } else {
            phase = Phase::Capturing;
        }
        if (completion) post(std::move(completion), error);
    }

    void stop(CaptureCompletion completion) {
        // A start still under way gets its own completion with an error, posted ahead of the
        // stop's on the same queue. Stopping while Idle just completes.
        if (phase == Phase::Starting) finishStart(PulseConnection::errorFor(PA_ERR_KILLED));
        teardown();
        post(std::move(completion), std::nullopt);
    }

    void connectionLost(const PlatformError& error) {
        // The connection empties its list of failure handlers before calling them, so this id is
        // spent.
        failureId = 0;
        if (phase == Phase::Starting) {
            finishStart(error);
            return;
        }
        if (phase != Phase::Capturing) return;
        teardown();
        // The task captures the gate and the delegate, not this object, which may be gone by the
        // time it runs.
        connection->post([gate = gate, target = delegate, error] {
            std::lock_guard lock(gate->mutex);
            if (gate->open) target->didStopWithError(error);
        });
    }

    // Back to Idle: no record stream, request, handler or timer remains.
    void teardown() {
        if (readyId) connection->cancelReady(readyId);
        if (failureId) connection->removeFailureHandler(failureId);
        if (sinkInputId) connection->removeSinkInputHandler(sinkInputId);
        readyId = failureId = sinkInputId = 0;
        for (auto& query : queries) {
            // Without the cancel, a late answer would reach onSinkInputInfo() with a pointer to a
            // Query already destroyed.
            pa_operation_cancel(query->operation);
            pa_operation_unref(query->operation);
        }
        queries.clear();
        for (auto& [index, attachment] : attached) release(*attachment);
        attached.clear();
        fruitlessAttaches.clear();
        // The timer belongs to the loop and not to the context, so it has to be freed explicitly
        // or it would keep calling onTimer().
        if (timer) connection->api()->time_free(timer);
        timer = nullptr;
        mixer.start(0);
        context = nullptr;
        phase = Phase::Idle;
    }

    // ---- playback streams of the server

    void onSinkInputEvent(pa_subscription_event_type_t type, std::uint32_t index) {
        // The type shares its bits with the facility, hence the mask. Change events matter because
        // a paused stream that consider() passed over resumes through one.
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // A removed one ends its record stream, which is handled there.
        if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_CHANGE) lookUp(index);
    }

    void lookUp(std::uint32_t index) {
        // Null once teardown() has run; no question can be asked then.
        if (!context) return;
        auto query = std::make_unique<Query>();
        query->state = this;
        query->operation = pa_context_get_sink_input_info(context, index, &State::onSinkInputInfo, query.get());
        // If the request could not be made, the Query goes away here and the stream waits for its
        // next event.
        if (query->operation) queries.push_back(std::move(query));
    }

    static void onSinkInputInfo(pa_context* ctx, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* query = static_cast<Query*>(userdata);
        State* self = query->state;
        // libpulse calls this with eol 0 for each entry, then once more with a positive value at
        // the end or a negative one on failure.
        if (eol == 0) {
            if (info) self->consider(*info);
            return;
        }
        // Copied now, because forget() destroys the query.
        const bool startListing = query->startListing;
        const int code = pa_context_errno(ctx);
        self->forget(query);
        if (startListing && self->phase == Phase::Starting) {
            // A failed listing fails the start. A failed single lookup, such as for a stream that
            // has ended meanwhile, is just forgotten.
            if (eol < 0) {
                self->finishStart(PulseConnection::errorFor(code));
            } else {
                self->finishStart(std::nullopt);
            }
        }
    }

    void forget(Query* query) {
        for (auto it = queries.begin(); it != queries.end(); ++it) {
            if (it->get() != query) continue;
            pa_operation_unref((*it)->operation);
            queries.erase(it);
            return;
        }
    }

    // Rule indices start at 0, so -1 cannot be mistaken for one.
    static constexpr int kListedApplication = -1;

    // What lets this stream in: a listed application, or the index of the
    // first rule that matches it.
    std::optional<int> match(const pa_sink_input_info& info, const PulseClientIdentity& identity) const {
        // This program's own sound (its window's web content included) is
        // never recorded, whatever the filter says.
        if (identity.processID && isOwnProcessOrDescendant(*identity.processID)) return std::nullopt;
        // A stream that belongs to no client is left out, even if a rule would match its
        // properties.
        if (info.client == PA_INVALID_INDEX) return std::nullopt;
        // Listed applications come before the rules, so a stream that fits both does not narrow
        // the filter in consider().
        for (const CaptureApplication& application : filter.applications) {
            if (application.clientIndex == info.client) return kListedApplication;
            // The same process may open another connection for a later
            // stream (each media element of some browsers does).
            if (application.processID && identity.processID == application.processID &&
                identity.identifier == application.bundleIdentifier) {
                return kListedApplication;
            }
        }
        for (std::size_t rule = 0; rule < filter.rules.size(); ++rule) {
            if (filter.rules[rule].matches(identity.identifier, identity.names)) return static_cast<int>(rule);
        }
        return std::nullopt;
    }

    // Several browsers wait and none has played yet.
    bool choosingFirstSource() const { return filter.lockToFirstSource && filter.rules.size() > 1; }

    void consider(const pa_sink_input_info& info) {
        if (phase == Phase::Idle || !context) return;
        // The same stream can come from the listing, its new event and any number of change
        // events; it is recorded once.
        if (attached.count(info.index)) return;
        const PulseClientIdentity identity = identityFromProperties(info.proplist);
        const auto rule = match(info, identity);
        if (!rule) return;
        // A paused player does not choose the browser; it is looked at again
        // when it resumes.
        if (choosingFirstSource() && info.corked) return;
        auto failures = fruitlessAttaches.find(info.index);
        // After three openings in a row without data the count is 3 and the stream is passed over.
        // This stops the circle of streamEnded(), lookUp() and attach() for a stream that cannot
        // be monitored.
        if (failures != fruitlessAttaches.end() && failures->second >= kMaxFruitlessAttaches) return;
        attach(info.index);
        // attach() reports failure by leaving no entry in the map.
        if (!attached.count(info.index)) return;
        // The first source is chosen: with rules A and B and a match on B, just B remains, and
        // choosingFirstSource() turns false because one rule is left. A listed application does
        // not decide this. teardown() leaves the narrowed filter in place.
        if (*rule != kListedApplication && choosingFirstSource()) filter.rules = {filter.rules[*rule]};

        CaptureApplication application;
        application.bundleIdentifier = identity.identifier;
        application.clientIndex = info.client;
        application.processID = identity.processID;
        application.names = identity.names;
        application.iconName = identity.iconName;
        application.playing = info.corked == 0;
        application.newestStream = info.index;
        // Posted because the loop is locked here. It happens per attached stream, so the delegate
        // can hear of the same application more than once.
        connection->post([gate = gate, target = delegate, application = std::move(application)] {
            std::lock_guard lock(gate->mutex);
            if (gate->open) target->didAttachApplication(application);
        });
    }

    void attach(std::uint32_t sinkInput) {
        const pa_sample_spec spec = sampleSpec();
        pa_channel_map map;
        // The extending variant fills up with auxiliary channels where the count has no standard
        // layout.
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        pa_stream* stream = pa_stream_new(context, _("Karvona capture"), &spec, &map);
        if (!stream) return;
        auto attachment = std::make_unique<Attachment>();
        attachment->state = this;
        attachment->sinkInput = sinkInput;
        attachment->stream = stream;
        // Ties the recording to this one sink-input; it has to be set before the stream is
        // connected.
        pa_stream_set_monitor_stream(stream, sinkInput);
        pa_stream_set_state_callback(stream, &State::onStreamState, attachment.get());
        pa_stream_set_read_callback(stream, &State::onStreamRead, attachment.get());

        pa_buffer_attr attributes;
        // The value -1 leaves a field to the server. Of the five, the fragment size sets how much
        // a record stream delivers at a time.
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(-1);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        // At 48000 Hz in stereo, 20 ms are 960 frames of 8 bytes, so 7680 bytes.
        attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
        // DONT_MOVE: without it a record stream whose playback stream is gone
        // is quietly given the default source (the microphone) by PipeWire.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream, nullptr, &attributes, flags) < 0) {
            // mixerId is still 0 at this point, so release() leaves the mixer alone.
            release(*attachment);
            ++fruitlessAttaches[sinkInput];
            return;
        }
        attachment->mixerId = mixer.addStream();
        attached.emplace(sinkInput, std::move(attachment));
    }

    // Closes the record stream; the mixer keeps what it delivered.
    void release(Attachment& attachment) {
        // Already released; a second call does nothing.
        if (!attachment.stream) return;
        // Cleared before the disconnect, whose state change would otherwise come back to
        // onStreamState() for an attachment that is being taken down.
        pa_stream_set_state_callback(attachment.stream, nullptr, nullptr);
        pa_stream_set_read_callback(attachment.stream, nullptr, nullptr);
        const pa_stream_state_t streamState = pa_stream_get_state(attachment.stream);
        // A stream that failed or terminated is not connected any more and just needs its
        // reference dropped.
        if (streamState == PA_STREAM_CREATING || streamState == PA_STREAM_READY) {
            pa_stream_disconnect(attachment.stream);
        }
        pa_stream_unref(attachment.stream);
        attachment.stream = nullptr;
        if (attachment.mixerId) mixer.removeStream(attachment.mixerId);
    }

    static void onStreamState(pa_stream* stream, void* userdata) {
        auto* attachment = static_cast<Attachment*>(userdata);
        const pa_stream_state_t streamState = pa_stream_get_state(stream);
        if (streamState != PA_STREAM_FAILED && streamState != PA_STREAM_TERMINATED) return;
        State* self = attachment->state;
        // A lost connection is handled as a whole by connectionLost().
        if (!self->connection->context()) return;
        self->streamEnded(*attachment);
    }

    // The server ended a record stream: its playback stream ended, moved to
    // another sink, or could not be monitored.
    void streamEnded(Attachment& attachment) {
        // Copied, because the attachment that holds it is destroyed before the last use below.
        const std::uint32_t sinkInput = attachment.sinkInput;
        if (attachment.delivered) {
            // Data arrived, so the attempts start counting from zero again.
            fruitlessAttaches.erase(sinkInput);
        } else {
            ++fruitlessAttaches[sinkInput];
        }
        release(attachment);
        attached.erase(sinkInput);  // destroys the attachment
        // Asks whether the playback stream still exists. If it moved to another sink, the answer
        // leads through consider() to a new record stream; if it is gone, the lookup fails and
        // nothing more happens.
        lookUp(sinkInput);
    }

    static void onStreamRead(pa_stream* stream, std::size_t, void* userdata) {
        auto* attachment = static_cast<Attachment*>(userdata);
        State* self = attachment->state;
        const std::size_t frameBytes = pa_frame_size(pa_stream_get_sample_spec(stream));
        // Puts the timer off, since the data read below advances the mixer itself.
        if (self->timer) pa_context_rttime_restart(self->context, self->timer, pa_rtclock_now() + kQuietUsec);
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Zero bytes mean the buffer is empty; there is then no fragment to drop.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            const auto frames = static_cast<std::uint32_t>(bytes / frameBytes);
            const double now = PulseConnection::now();
            attachment->delivered = true;
            // A null pointer with a length is a hole in the recording. It is added as silence of
            // the same length so that later sound keeps its place in time.
            if (data) {
                self->mixer.append(attachment->mixerId, static_cast<const float*>(data), frames, now);
            } else {
                self->mixer.appendSilence(attachment->mixerId, frames, now);
            }
            // Needed for holes as well: until the fragment is dropped, peek returns the same one
            // and the loop would not end.
            pa_stream_drop(stream);
        }
    }

    static void onTimer(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        self->mixer.tick(PulseConnection::now());
        // A time event fires once, so it is set again each time.
        if (self->context) pa_context_rttime_restart(self->context, event, pa_rtclock_now() + kTickUsec);
    }

    // ---- delivery

    void deliver(std::vector<std::vector<float>> channels) {
        SampleBuffer buffer(format, std::move(channels));
        for (const Output& target : audioOutputs) {
            target.queue->async([gate = gate, output = target.output, buffer] {
                std::lock_guard lock(gate->mutex);
                if (gate->open) output->didOutputSampleBuffer(buffer);
            });
        }
    }

    // Unlike delegate calls, completions do not pass the gate: one already posted still runs after
    // the stream is destroyed. An empty completion, as the destructor passes to stop(), is
    // dropped.
    void post(CaptureCompletion completion, std::optional<PlatformError> error) {
        if (!completion) return;
        connection->post([completion = std::move(completion), error = std::move(error)] { completion(error); });
    }

    std::shared_ptr<PulseConnection> connection;
    CaptureContentFilter filter;
    CaptureConfiguration configuration;
    CaptureStreamDelegate* delegate;
    std::shared_ptr<Gate> gate;
    AudioFormat format;
    std::vector<Output> audioOutputs;

    Phase phase = Phase::Idle;
    CaptureCompletion startCompletion;
    // For these three ids, 0 means that nothing is registered.
    PulseConnection::Id readyId = 0;
    PulseConnection::Id failureId = 0;
    PulseConnection::Id sinkInputId = 0;
    // Borrowed from the connection, and set from onReady() until teardown().
    pa_context* context = nullptr;
    pa_time_event* timer = nullptr;
    CaptureMixer mixer;
    // Keyed by sink-input index, with at most one record stream for each.
    std::map<std::uint32_t, std::unique_ptr<Attachment>> attached;
    // Kept apart from the attachments because the counts have to survive them between attempts.
    std::map<std::uint32_t, int> fruitlessAttaches;
    std::list<std::unique_ptr<Query>> queries;
};

PulseCaptureStream::PulseCaptureStream(std::shared_ptr<PulseConnection> connection, const CaptureContentFilter& filter,
                                       const CaptureConfiguration& configuration, CaptureStreamDelegate& delegate)
    : state_(std::make_unique<State>(std::move(connection), filter, configuration, delegate)) {}

PulseCaptureStream::~PulseCaptureStream() {
    {
        // The loop's lock is released before the gate is taken. An output call in progress holds
        // the gate and may itself want the loop's lock, for example in stopCapture(), so holding
        // both here could deadlock.
        PulseConnection::Lock lock(*state_->connection);
        state_->stop(nullptr);
    }
    // Waits for a call running on another thread; tasks still queued find the gate closed and do
    // nothing.
    std::lock_guard lock(state_->gate->mutex);
    state_->gate->open = false;
}

void PulseCaptureStream::addStreamOutput(CaptureStreamOutput& output, SerialQueue& sampleHandlerQueue) {
    // deliver() goes through this list on the loop's thread, so additions need the lock. An output
    // added twice gets each buffer twice.
    PulseConnection::Lock lock(*state_->connection);
    state_->audioOutputs.push_back({&output, &sampleHandlerQueue});
}

void PulseCaptureStream::startCapture(CaptureCompletion completion) {
    PulseConnection::Lock lock(*state_->connection);
    state_->start(std::move(completion));
}

double PulseCaptureStream::latencySeconds() const {
    // One fragment, 20000 of 1000000 microseconds or 0.02 s, plus the mixer's longest buffer.
    // mixerOptions() leaves maxBuffer at its default, so a default Options gives the value in use.
    return static_cast<double>(kFragmentUsec) / PA_USEC_PER_SEC + CaptureMixer::Options{}.maxBuffer;
}

void PulseCaptureStream::stopCapture(CaptureCompletion completion) {
    PulseConnection::Lock lock(*state_->connection);
    // When this returns the record streams are closed, but buffers queued earlier may still reach
    // the outputs.
    state_->stop(std::move(completion));
}

}  // namespace karvona
