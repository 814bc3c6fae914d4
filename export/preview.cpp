/*
 * Runs the ordinary track export into a scratch file, then loads the whole file into memory to
 * encode it.
 */
#include "export/preview.h"

#include <unistd.h>

#include "common/base64.h"
#include "common/temp_files.h"
#include "audio/audio_export_format.h"
#include "export/export_pipeline.h"
#include "library/recording_library.h"

namespace karvona {
namespace {

struct RemovedOnExit {
    std::filesystem::path path;
    ~RemovedOnExit() { ::unlink(path.c_str()); }
};

}  // namespace

std::string renderPreview(const RecordingLibrary& library, const std::string& id, const Json* track,
                          const std::function<bool()>& isCancelled, const std::function<void(double)>& reportProgress) {
    // Declared ahead of the export so that its destructor also unlinks the path when the export or
    // the read throws.
    RemovedOnExit file{temporaryFilePath("preview-", ".m4a")};
    exportTrack(library, id, track, AudioExportFormat::aac(128000), true, file.path, isCancelled, reportProgress,
                nullptr);
    return base64Encode(readWholeFile(file.path));
}

}  // namespace karvona
