// Exports a whole recording and dies, killed, just before the finished
// file would replace the destination: what a crash or a power cut at the
// worst moment leaves behind.
//
// Usage: export_child <library folder> <recording id> <wav|m4a|mp3> <destination>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/fault_points.h"
#include "export/export_pipeline.h"
#include "library/recording_library.h"

extern "C" int karvonaFaultAt(const char* point, const char*) {
    if (std::strcmp(point, karvona::kFaultBeforeReplace) == 0) std::raise(SIGKILL);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <library folder> <recording id> <wav|m4a|mp3> <destination>\n", argv[0]);
        return 2;
    }
    using namespace karvona;
    try {
        LibraryEnvironment env;
        env.root = argv[1];
        env.now = [] { return 0.0; };
        RecordingLibrary library(env);
        const std::string format = argv[3];
        const AudioExportFormat chosen = format == "wav"   ? AudioExportFormat::wav()
                                         : format == "m4a" ? AudioExportFormat::aac(128000)
                                                           : AudioExportFormat::mp3(128000);
        exportTrack(library, argv[2], nullptr, chosen, false, argv[4], nullptr, nullptr, nullptr);
        std::fprintf(stderr, "the export was not interrupted\n");
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
