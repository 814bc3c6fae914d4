// What keeps recordings from being lost: recovery at launch of what a run
// that ended abnormally left behind, reports of unreadable documents, and the
// free-space watch while recording.

#include "workspace/view_controller.h"

namespace karvona {
namespace {

// A recording stops while this much more audio would still fit.
constexpr double kReserveSeconds = 30;
// Room for the saved document: its envelope holds one level per 20 ms, a
// few dozen bytes each, besides the other members.
constexpr double kDocumentBytesPerSecond = 50 * 24;
constexpr double kDocumentBytes = 64 * 1024;

}  // namespace

void ViewController::beginLaunchRecovery() {
    // Listings run on workers; the report is the main loop's.
    library_->onUnreadableDocument = [this, main = whileAlive()](const std::string& message) {
        main.post([this, message] { reportUnreadableDocument(message); });
    };
    // Another instance alive on this library owns what the staging folder holds.
    if (!library_->claimStagingFolder()) return;
    recoveryRunning_ = true;
    // Taken now, before a recording of this run can add its own working file.
    auto workingFiles = library_->leftWorkingFiles();
    auto job = [main = whileAlive(), library = library_, workingFiles = std::move(workingFiles), this] {
        library->removeStaleTemporaryFiles();
        auto work = std::make_shared<AbandonedWork>(library->inspectAbandonedWork(workingFiles));
        main.post([work, this] { finishLaunchRecovery(*work); });
    };
    // Reading hours of working audio takes a while: never on the main thread.
    runInBackground(std::move(job));
}

void ViewController::finishLaunchRecovery(const AbandonedWork& work) {
    const std::string busyId = isBusy_ && current_ ? stringMember(*current_, "id").value_or("") : "";
    const RecoveryOutcome outcome = library_->recoverAbandonedWork(work, busyId);
    library_->endRecoveryClaim();
    recoveryRunning_ = false;
    const std::string message = RecordingLibrary::recoveryMessage(outcome);
    if (message.empty() && outcome.recovered == 0) return;
    // A running session keeps its own messages; the list shows what came back.
    if (!isBusy_) errorMessage_ = message;
    // Makes the next publication tell the page that the library changed.
    publishedLibraryState_.clear();
    publishState();
    notifyRecovery(outcome);
}

void ViewController::reportUnreadableDocument(const std::string& message) {
    if (isBusy_) return;
    errorMessage_ = errorMessage_.empty() ? message : errorMessage_ + " " + message;
    publishState();
}

bool ViewController::lowOnDiskSpace(const AudioStats& stats) const {
    if (!library_) return false;
    static const SystemDiskSpace systemSpace;
    const DiskSpace& disk = env_.diskSpace ? *env_.diskSpace : systemSpace;
    const double channels = stats.frames > 0 ? static_cast<double>(stats.samples) / stats.frames : 2;
    // The working audio is 16-bit PCM.
    const double bytesPerSecond = stats.sampleRate * channels * 2;
    const double reserve = kReserveSeconds * bytesPerSecond + kDocumentBytes +
                           (stats.duration() + kReserveSeconds) * kDocumentBytesPerSecond;

    const auto staging = disk.space(library_->stagingFolder());
    if (staging && static_cast<double>(staging->availableBytes) < reserve) return true;
    // Finishing onto another file system copies the whole file there.
    const auto library = disk.space(library_->root());
    const bool apart = staging && library && staging->device != library->device;
    return apart &&
           static_cast<double>(library->availableBytes) < reserve + static_cast<double>(stats.frames) * channels * 2;
}

}  // namespace karvona
