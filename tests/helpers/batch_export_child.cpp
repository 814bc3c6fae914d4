// Exports every track of a recording into a folder and dies, killed, once
// the first track's hidden file is complete and about to take its name: what
// a crash during an export of all tracks leaves behind.
//
// Usage: batch_export_child <library folder> <recording id> <folder>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/fault_points.h"
#include "export/batch_export.h"
#include "library/recording_library.h"

extern "C" int karvonaFaultAt(const char* point, const char*) {
    if (std::strcmp(point, karvona::kFaultBeforePlace) == 0) std::raise(SIGKILL);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <library folder> <recording id> <folder>\n", argv[0]);
        return 2;
    }
    using namespace karvona;
    try {
        LibraryEnvironment env;
        env.root = argv[1];
        env.now = [] { return 0.0; };
        auto library = std::make_shared<const RecordingLibrary>(env);
        std::vector<BatchTrack> tracks{{Json{{"start", 0}, {"end", 1}, {"name", "A"}}, "01 A.flac"},
                                       {Json{{"start", 1}, {"end", 2}, {"name", "B"}}, "02 B.flac"}};
        BatchExport batch(library, argv[2], AudioExportFormat::flac(), argv[3], std::move(tracks),
                          CollisionChoice::KeepBoth, std::make_shared<ExportCancellation>());
        batch.run(1);
        std::fprintf(stderr, "the export was not interrupted\n");
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
