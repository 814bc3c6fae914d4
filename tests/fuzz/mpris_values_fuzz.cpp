// What a browser's media player reports (title, artist, album, picture
// address, length, playback), in any order and timing: the marks stay a
// JSON array of marks in time order, and the pictures they name are ones the
// library stores.

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "library/artwork.h"
#include "workspace/media_marks.h"

using namespace karvona;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    MediaMarks marks([](double observedAt, std::function<void(double)> place) { place(observedAt); },
                     [](const std::string& url) -> std::optional<std::string> {
                         // The harness reads no files: a file: address could name a device.
                         if (url.rfind("data:", 0) != 0) return std::nullopt;
                         auto picture = pictureFromURL(url);
                         if (!picture) return std::nullopt;
                         return artworkFileName(*picture);
                     });
    double clock = 0;
    while (input.remaining_bytes() > 0) {
        MediaPlayerUpdate update;
        clock += input.ConsumeFloatingPointInRange<double>(0, 5);
        update.observedAt = clock;
        if (input.ConsumeBool()) {
            PlayerItem item;
            item.title = input.ConsumeRandomLengthString(300);
            item.artist = input.ConsumeRandomLengthString(300);
            item.album = input.ConsumeRandomLengthString(300);
            item.artURL = input.ConsumeRandomLengthString(2000);
            if (input.ConsumeBool()) item.lengthSeconds = input.ConsumeFloatingPoint<double>();
            update.item = std::move(item);
        }
        if (input.ConsumeBool())
            update.playback =
                input.PickValueInArray({PlaybackState::Playing, PlaybackState::Paused, PlaybackState::Stopped});
        if (input.ConsumeBool()) update.playerName = input.ConsumeRandomLengthString(100);
        marks.add(update);
    }
    const Json& all = marks.marks();
    if (!all.is_array()) karvona::fuzzing::finding("the marks are not an array");
    double last = -1;
    for (const Json& mark : all) {
        const double time = mark.value("time", -1.0);
        if (!(time >= last)) karvona::fuzzing::finding("marks out of time order: " + all.dump());
        last = time;
        if (mark.contains("art") && !isArtworkFileName(mark.value("art", "")))
            karvona::fuzzing::finding("a mark names a picture the library refuses");
    }
    (void)all.dump(-1, ' ', false, Json::error_handler_t::replace);
    return 0;
}
