/*
 * Lists what can be captured from a PulseAudio server and makes the capture streams, over one
 * shared connection. A listing sends three queries together, collects their entries in callbacks
 * on the server's loop and ends when all three are complete or at the first error. Its result is
 * then posted off that loop, where the running processes are added and the completion is called.
 */
#include "platform/pulse_capture.h"

#include <pulse/introspect.h>

#include "platform/pulse_capture_clients.h"
#include "platform/pulse_capture_connection.h"
#include "platform/pulse_capture_stream.h"

namespace karvona {

namespace {

// One listing of clients and sinks; deletes itself when it has answered.
class ContentListing {
public:
    ContentListing(PulseConnection& connection, CaptureService::ContentCompletion completion)
        : connection_(connection), completion_(std::move(completion)) {}

    // Under the lock, with the ready context.
    void begin(pa_context* context) {
        // libpulse drops the requests of a failed context without calling
        // them back, so a failure ends the listing here.
        failureId_ = connection_.addFailureHandler([this](const PlatformError& error) {
            // Cleared first so that finish() does not remove the handler that is running.
            failureId_ = 0;
            finish(error);
        });
        clients_ = pa_context_get_client_info_list(context, &ContentListing::onClient, this);
        sinks_ = pa_context_get_sink_info_list(context, &ContentListing::onSink, this);
        sinkInputs_ = pa_context_get_sink_input_info_list(context, &ContentListing::onSinkInput, this);
        // A null operation means that its query could not be sent; finish() cancels the others. It
        // also deletes this object, so no member may be used after it.
        if (!clients_ || !sinks_ || !sinkInputs_) finish(PulseConnection::errorFor(pa_context_errno(context)));
    }

private:
    static void onClient(pa_context* context, const pa_client_info* info, int eol, void* userdata) {
        auto* self = static_cast<ContentListing*>(userdata);
        // libpulse passes 0 with an entry, a positive value after the last one and a negative one
        // on error. Only with 0 is there an info to read, so this test comes first.
        if (eol != 0) return self->ended(self->clients_, eol, context);
        // A client that states no process id cannot be compared with this process and stays in the
        // list.
        const PulseClientIdentity identity = identityFromProperties(info->proplist);
        // This process and the ones it started (the window's web content)
        // are not offered for capture.
        if (identity.processID && isOwnProcessOrDescendant(*identity.processID)) return;
        CaptureApplication application;
        application.bundleIdentifier = identity.identifier;
        application.clientIndex = info->index;
        application.processID = identity.processID;
        application.names = identity.names;
        application.iconName = identity.iconName;
        self->content_.applications.push_back(std::move(application));
    }

    static void onSinkInput(pa_context* context, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* self = static_cast<ContentListing*>(userdata);
        if (eol != 0) return self->ended(self->sinkInputs_, eol, context);
        // A stream without a client belongs to no application and is skipped. The rest wait for
        // markPlayback(), so the order in which the lists arrive does not matter.
        if (info->client != PA_INVALID_INDEX) self->streams_.push_back({info->client, info->index, info->corked != 0});
    }

    static void onSink(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
        auto* self = static_cast<ContentListing*>(userdata);
        if (eol != 0) return self->ended(self->sinks_, eol, context);
        SoundOutput output;
        output.index = info->index;
        // The readable description is preferred, then the server's own name, then an empty string.
        output.name = info->description && *info->description ? info->description : info->name ? info->name : "";
        self->content_.outputs.push_back(std::move(output));
    }

    void ended(pa_operation*& operation, int eol, pa_context* context) {
        // The operation is a reference to the member, so clearing it keeps finish() from releasing
        // it a second time.
        pa_operation_unref(operation);
        operation = nullptr;
        if (eol < 0) {
            finish(PulseConnection::errorFor(pa_context_errno(context)));
        } else if (++partsDone_ == 3) {
            finish(std::nullopt);
        }
    }

    // Which clients play, and which started a stream last (the server
    // numbers streams in the order they appear).
    void markPlayback() {
        // A corked (paused) stream counts as the newest but not as playing: with stream 12 running
        // and stream 15 corked, a client is playing and its newestStream is 15.
        for (const PlaybackStream& stream : streams_) {
            for (CaptureApplication& application : content_.applications) {
                if (application.clientIndex != stream.client) continue;
                if (!stream.corked) application.playing = true;
                if (!application.newestStream || stream.index > *application.newestStream)
                    application.newestStream = stream.index;
            }
        }
    }

    // The single way out, for success and failure. Unfinished queries are cancelled so that no
    // callback arrives with a pointer to the deleted object.
    void finish(const std::optional<PlatformError>& error) {
        if (failureId_) connection_.removeFailureHandler(failureId_);
        for (pa_operation* operation : {clients_, sinks_, sinkInputs_}) {
            if (!operation) continue;
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
        }
        markPlayback();
        std::variant<ShareableContent, PlatformError> result = std::move(content_);
        // An error replaces the content, so a partly filled list is not delivered.
        if (error) result = *error;
        // /proc is read off the server's loop, whose lock is held here.
        connection_.post([completion = std::move(completion_), result = std::move(result)]() mutable {
            if (auto* content = std::get_if<ShareableContent>(&result)) content->processes = runningProcesses();
            completion(result);
        });
        // The posted work owns the completion and the result by move and refers to nothing in this
        // object, so it may run after the deletion.
        delete this;
    }

    struct PlaybackStream {
        std::uint32_t client;
        std::uint32_t index;
        bool corked;
    };

    PulseConnection& connection_;
    CaptureService::ContentCompletion completion_;
    ShareableContent content_;
    PulseConnection::Id failureId_ = 0;
    pa_operation* clients_ = nullptr;
    pa_operation* sinks_ = nullptr;
    pa_operation* sinkInputs_ = nullptr;
    std::vector<PlaybackStream> streams_;
    int partsDone_ = 0;
};

}  // namespace

PulseCaptureService::PulseCaptureService() : PulseCaptureService(Options{}) {}

PulseCaptureService::PulseCaptureService(Options options)
    : connection_(std::make_shared<PulseConnection>(
          PulseConnection::Options{std::move(options.server), std::move(options.clientName)})) {}

PulseCaptureService::~PulseCaptureService() = default;

void PulseCaptureService::getShareableContent(ContentCompletion completion) {
    PulseConnection& connection = *connection_;
    PulseConnection::Lock lock(connection);
    connection.whenReady([&connection, completion = std::move(completion)](
                             pa_context* context, const std::optional<PlatformError>& error) mutable {
        if (error) {
            // Posted as a finished listing's result is, so the completion is not called from
            // within this callback.
            connection.post([completion = std::move(completion), error = *error] { completion(error); });
            return;
        }
        (new ContentListing(connection, std::move(completion)))->begin(context);
    });
}

std::unique_ptr<CaptureStream> PulseCaptureService::makeStream(const CaptureContentFilter& filter,
                                                               const CaptureConfiguration& configuration,
                                                               CaptureStreamDelegate& delegate) {
    // The stream is given the connection that the listings use.
    return std::make_unique<PulseCaptureStream>(connection_, filter, configuration, delegate);
}

}  // namespace karvona
