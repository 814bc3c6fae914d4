/*
 * Keeps one libpulse context alive on a threaded main loop and hands it to whoever asks.
 * whenReady() starts the connection if there is none, onContextState() then runs the waiting
 * handlers with the context or with an error, and onSubscription() passes sink-input events on.
 * Handlers run with the loop locked, while post() moves work to a separate serial queue where the
 * lock is not held. After a failure the handlers for readiness and failure are used up and the
 * next whenReady() connects afresh; sink-input handlers stay registered.
 */
#include "platform/pulse_capture_connection.h"
#include "common/text.h"

#include <pulse/error.h>
#include <pulse/proplist.h>

#include <chrono>
#include <thread>

#include "capture/capture_service.h"
#include "common/application_id.h"
#include "common/serial_queue.h"
#include "platform/pulse_capture.h"

namespace karvona {

PulseConnection::Lock::Lock(PulseConnection& connection) : loop_(connection.loop_) { pa_threaded_mainloop_lock(loop_); }

PulseConnection::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

PulseConnection::PulseConnection(Options options)
    : options_(std::move(options)), callbacks_(std::make_unique<SerialQueue>("karvona-pulse")) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throw errorFor(PA_ERR_INTERNAL);
    // Named before it starts: named later, libpulse renames the calling
    // thread, the main one, and ps and top show the app as karvona-pulse.
    pa_threaded_mainloop_set_name(loop_, "karvona-pulse");
    if (pa_threaded_mainloop_start(loop_) < 0) {
        // The destructor does not run when the constructor throws, so the loop has to be freed
        // here.
        pa_threaded_mainloop_free(loop_);
        throw errorFor(PA_ERR_INTERNAL);
    }
}

PulseConnection::~PulseConnection() {
    {
        Lock lock(*this);
        const PlatformError closed = errorFor(PA_ERR_CONNECTIONTERMINATED);
        // Waiting and listening owners are told first, while the loop and the callback queue still
        // exist for their cleanup and posts.
        failReady(closed);
        failListeners(closed);
        if (context_) {
            // Callbacks come off before the disconnect, which would otherwise report the
            // terminated state to onContextState() in the middle of this cleanup.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        for (pa_context* old : retired_) pa_context_unref(old);
        retired_.clear();
    }
    // Stopping joins the loop's thread, which may need the lock to finish, so the block above has
    // to release it first. No libpulse callback runs after this.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    if (callbacks_->isCurrent()) {
        // The last owner let go inside a posted task; a thread cannot join
        // itself, so another one waits for this task to end.
        std::thread([queue = std::move(callbacks_)]() mutable { queue.reset(); }).detach();
    }
}

// The handler may run before this returns: at once with a ready context, or inside connect() with
// an error. In the second case the returned id is not 0 but no longer names a handler.
PulseConnection::Id PulseConnection::whenReady(ReadyHandler handler) {
    if (ready_ && context_) {
        handler(context_, std::nullopt);
        return 0;
    }
    const Id id = nextId_++;
    readyHandlers_.emplace(id, std::move(handler));
    connect();
    return id;
}

void PulseConnection::cancelReady(Id id) { readyHandlers_.erase(id); }

PulseConnection::Id PulseConnection::addFailureHandler(FailureHandler handler) {
    // The three kinds of handler share one counter that starts at 1, so 0 can stand for "no
    // handler" in the callers' fields.
    const Id id = nextId_++;
    failureHandlers_.emplace(id, std::move(handler));
    return id;
}

void PulseConnection::removeFailureHandler(Id id) { failureHandlers_.erase(id); }

PulseConnection::Id PulseConnection::addSinkInputHandler(SinkInputHandler handler) {
    const Id id = nextId_++;
    sinkInputHandlers_.emplace(id, std::move(handler));
    return id;
}

void PulseConnection::removeSinkInputHandler(Id id) { sinkInputHandlers_.erase(id); }

pa_context* PulseConnection::context() const { return ready_ ? context_ : nullptr; }

pa_mainloop_api* PulseConnection::api() const { return pa_threaded_mainloop_get_api(loop_); }

void PulseConnection::post(std::function<void()> task) { callbacks_->async(std::move(task)); }

void PulseConnection::drainPosted() {
    // The queue runs tasks in order, so the empty one finishes after those posted earlier. From
    // the queue's own thread it would wait for itself.
    if (!callbacks_->isCurrent()) callbacks_->sync([] {});
}

double PulseConnection::now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

PlatformError PulseConnection::errorFor(int code) {
    const char* text = pa_strerror(code);
    std::string description = text ? text : _("Unknown error code");
    // Both refusals, by access control and by authentication key, become the one capture-domain
    // code; the text stays libpulse's.
    if (code == PA_ERR_ACCESS || code == PA_ERR_AUTHKEY) {
        return PlatformError(kCaptureErrorDomain, kCaptureAccessDeclined, description);
    }
    return PlatformError(kPulseErrorDomain, code, description);
}

void PulseConnection::connect() {
    if (context_) return;  // connecting already
    // Contexts that failed earlier were kept by onContextState() and are let go when a new
    // connection is made.
    for (pa_context* old : retired_) pa_context_unref(old);
    retired_.clear();

    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, options_.clientName.c_str());
    // Mixers show the desktop entry's name and icon by these.
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, kApplicationId);
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, kApplicationId);
    context_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), options_.clientName.c_str(), properties);
    pa_proplist_free(properties);
    if (!context_) {
        failReady(errorFor(PA_ERR_INTERNAL));
        return;
    }
    pa_context_set_state_callback(context_, &PulseConnection::onContextState, this);
    const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
    // The state callback can run inside pa_context_connect() and set context_ to null, so the call
    // and the check after it use a local copy.
    pa_context* connecting = context_;
    if (pa_context_connect(connecting, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && context_ == connecting) {
        // Failed before any state change (a malformed address, say); when
        // the state callback saw the failure it has reported it already.
        const int code = pa_context_errno(connecting);
        pa_context_set_state_callback(connecting, nullptr, nullptr);
        pa_context_unref(connecting);
        context_ = nullptr;
        failReady(errorFor(code));
    }
}

void PulseConnection::onContextState(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    // A context that has been replaced must not change the state of the current one.
    if (context != self->context_) return;
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            // Set before the handlers run, so that context() and a nested whenReady() already see
            // the connection as ready.
            self->ready_ = true;
            pa_context_set_subscribe_callback(context, &PulseConnection::onSubscription, self);
            // Nobody waits for the subscription's result, so the operation is released at once;
            // the request itself still goes out.
            if (pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr)) {
                pa_operation_unref(op);
            }
            // Moved out first, because a handler may register another one while this loop runs.
            auto handlers = std::move(self->readyHandlers_);
            self->readyHandlers_.clear();
            for (auto& [id, handler] : handlers) handler(context, std::nullopt);
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: {
            // Read while the context still carries the error of this failure.
            const PlatformError error = errorFor(pa_context_errno(context));
            self->ready_ = false;
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            self->retired_.push_back(context);
            // Cleared before the handlers are told, so that one which calls whenReady() again
            // starts a new connection; connect() does nothing while context_ is set.
            self->context_ = nullptr;
            self->failReady(error);
            self->failListeners(error);
            break;
        }
        default: break;
    }
}

void PulseConnection::onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                     void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    if (context != self->context_) return;
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    // A handler may remove itself or another one.
    std::vector<Id> ids;
    // The ids are copied and looked up again one by one, so removals during the loop do not spoil
    // an iterator and a removed handler is skipped.
    for (auto& [id, handler] : self->sinkInputHandlers_) ids.push_back(id);
    for (Id id : ids) {
        auto it = self->sinkInputHandlers_.find(id);
        if (it == self->sinkInputHandlers_.end()) continue;
        // A copy, since a handler that removes itself would otherwise destroy the function being
        // run.
        SinkInputHandler handler = it->second;
        handler(type, index);
    }
}

void PulseConnection::failReady(const PlatformError& error) {
    auto handlers = std::move(readyHandlers_);
    readyHandlers_.clear();
    for (auto& [id, handler] : handlers) handler(nullptr, error);
}

void PulseConnection::failListeners(const PlatformError& error) {
    // Emptying the map first makes each handler hear of one failure; a listener has to register
    // again for the next connection.
    auto handlers = std::move(failureHandlers_);
    failureHandlers_.clear();
    for (auto& [id, handler] : handlers) handler(error);
}

}  // namespace karvona
