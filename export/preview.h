#pragma once

#include <functional>
#include <string>

#include "common/json_helpers.h"

namespace karvona {

class RecordingLibrary;

// Renders the track of a recording as AAC at 128 kbit/s into a temporary
// "preview-<UUID>.m4a" and returns the file's bytes as one line of standard
// base64. The temporary file is deleted whatever the outcome. Call off the
// main thread; throws the pipeline's errors, or the read-back's.
std::string renderPreview(const RecordingLibrary& library, const std::string& id, const Json* track,
                          const std::function<bool()>& isCancelled, const std::function<void(double)>& reportProgress);

}  // namespace karvona
