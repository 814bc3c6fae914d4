// Exports every track of a recording into a folder and dies, killed, once
// the first track's hidden file is complete and about to take its name (or
// at another fault point): what a crash during an export of all tracks
// leaves behind.
//
// Usage: batch_export_child <library folder> <recording id> <folder>
//                           [<fault point> <format: flac or mp3>]

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/fault_points.h"
#include "export/batch_export.h"
#include "library/recording_library.h"

namespace {
const char* killAt = karvona::kFaultBeforePlace;
}

extern "C" int karvonaFaultAt(const char* point, const char*) {
    if (std::strcmp(point, killAt) == 0) std::raise(SIGKILL);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: %s <library folder> <recording id> <folder> [<fault point> <format>]\n", argv[0]);
        return 2;
    }
    const bool mp3 = argc == 6 && std::strcmp(argv[5], "mp3") == 0;
    if (argc == 6) killAt = argv[4];
    using namespace karvona;
    try {
        LibraryEnvironment env;
        env.root = argv[1];
        env.now = [] { return 0.0; };
        auto library = std::make_shared<const RecordingLibrary>(env);
        const std::string extension = mp3 ? ".mp3" : ".flac";
        std::vector<BatchTrack> tracks{{Json{{"start", 0}, {"end", 1}, {"name", "A"}}, "01 A" + extension},
                                       {Json{{"start", 1}, {"end", 2}, {"name", "B"}}, "02 B" + extension}};
        BatchExport batch(library, argv[2], mp3 ? AudioExportFormat::mp3(128000) : AudioExportFormat::flac(), argv[3],
                          std::move(tracks), CollisionChoice::KeepBoth, std::make_shared<ExportCancellation>());
        batch.run(1);
        std::fprintf(stderr, "the export was not interrupted\n");
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
