#pragma once

namespace karvona::platform {

// Whether the sound server accepts this program's connection without asking
// anyone: the desktop's counterpart of an already granted capture permission.
bool audioCaptureAllowed();

// Prints the probe's two lines to standard output.
void printPermissionProbe();

}  // namespace karvona::platform
