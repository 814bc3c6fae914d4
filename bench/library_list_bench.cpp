// The "list" request over libraries of realistic size, each document as the
// app writes it (one level per 20 ms of audio), files in the page cache:
//
//   cold   the first listing of a library object, no cache file: every
//          document is read. Goal: at most 1.5 times a minimal reader that
//          pulls the same members out with simdjson's on-demand parser
//          (measured in the same run), and under 2 s.
//   start  the first listing after a start, with the cache file the previous
//          run left. Goal: under 2 s.
//   warm   a listing when nothing changed. Goal: under 100 ms.
//   update the listing after one document changed. Goal: one document read.
//   memory growth of the process's peak RSS during a cold listing. Goal:
//          under 100 MB.
//
// Libraries are made once in $KARVONA_BENCH_DATA (default: bench-data beside
// this program) and reused. KARVONA_BENCH_LIBRARIES picks the sizes, as
// recordings x minutes separated by commas (default:
// 100x60,1000x10,1000x60,10000x10; the largest take a few GB and a minute to
// make). KARVONA_BENCH_LEGACY=1 writes levels in full precision, as the app
// did before, instead.

#include <benchmark/benchmark.h>

#include "bench/alternate.h"
#include <dirent.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/process_memory.h"
#include "common/json_helpers.h"
#include "common/uuid.h"
#include "library/envelope.h"
#include "library/recording_library.h"
#include "library/recording_metadata.h"

namespace {

namespace fs = std::filesystem;
using karvona::Json;
using karvona::LibraryEnvironment;
using karvona::RecordingLibrary;

struct Size {
    int recordings;
    int minutes;
    std::string name() const { return std::to_string(recordings) + "x" + std::to_string(minutes) + "min"; }
};

struct Figures {
    double baseline = 0, cold = 0, start = 0, warm = 0, update = 0;
    double baselineCpu = 0, coldCpu = 0;
    double coldMemoryMB = 0, baselineMemoryMB = 0;
    std::uint64_t updateReads = 0;
    double jsonMB = 0;
    std::size_t listed = 0;
    bool sameReply = false;
};
std::map<std::string, Figures> figures;

bool legacyLevels() {
    const char* value = std::getenv("KARVONA_BENCH_LEGACY");
    return value && std::string(value) == "1";
}

fs::path dataFolder() {
    if (const char* data = std::getenv("KARVONA_BENCH_DATA"); data && data[0] == '/') return data;
    return fs::read_symlink("/proc/self/exe").parent_path() / "bench-data";
}

std::vector<Size> chosenSizes() {
    const char* chosen = std::getenv("KARVONA_BENCH_LIBRARIES");
    std::stringstream list(chosen && *chosen ? chosen : "100x60,1000x10,1000x60,10000x10");
    std::vector<Size> sizes;
    std::string item;
    while (std::getline(list, item, ',')) {
        Size size{};
        if (std::sscanf(item.c_str(), "%dx%d", &size.recordings, &size.minutes) == 2 && size.recordings > 0 &&
            size.minutes >= 0)
            sizes.push_back(size);
    }
    return sizes;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Growth of the peak RSS of a fresh process of this program while it lists
// root once ("ours" or "baseline"), in MiB; a fresh process, so that memory
// this one holds or has freed does not blur the figure.
double listingPeakMiB(const fs::path& root, const char* which) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string command = "'" + self + "' --listing-peak " + which + " '" + root.string() + "'";
    FILE* child = ::popen(command.c_str(), "r");
    if (!child) return -1;
    double grown = -1;
    if (std::fscanf(child, "%lf", &grown) != 1) grown = -1;
    ::pclose(child);
    return grown;
}

std::string baselineListing(const fs::path& root);

// The child's side of listingPeakMiB.
int measureListingPeak(const std::string& which, const fs::path& root) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::int64_t before = statusKiB("VmRSS:");
    std::size_t size = 0;
    if (which == "baseline") {
        size = baselineListing(root).size();
    } else {
        LibraryEnvironment env;
        env.root = root;
        size = RecordingLibrary(env).listingJSON().size();
    }
    std::printf("%.3f %zu\n", static_cast<double>(statusKiB("VmHWM:") - before) / 1024.0, size);
    return 0;
}

// A saved document as makeMetadata and the page leave it: every third one
// renamed, with tracks and tags.
std::string makeDocument(const std::string& id, int index, int minutes, std::minstd_rand& random) {
    const int levels = minutes * 60 * 50;
    std::uniform_real_distribution<double> level(0.0005, 0.35);
    Json envelope = Json::array();
    envelope.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(levels));
    const bool legacy = legacyLevels();
    for (int i = 0; i < levels; ++i) {
        const double value = level(random);
        envelope.push_back(legacy ? value : karvona::compactLevel(value));
    }
    const double duration = minutes * 60.0;
    Json document = {{"id", id},
                     {"title", "Browser recording " + std::to_string(index)},
                     {"created", 1.7e12 + index * 61'000.0},
                     {"state", "saved"},
                     {"sampleRate", 48000.0},
                     {"channels", 2},
                     {"frames", static_cast<std::int64_t>(duration * 48000)},
                     {"duration", duration},
                     {"envelope", std::move(envelope)},
                     {"originalMime", "audio/wav"},
                     {"note", "Saved"}};
    if (index % 3 == 0) {
        document["title"] = "Live set, part " + std::to_string(index);
        document["titleEdited"] = true;
        Json tracks = Json::array();
        Json names = Json::object();
        for (int t = 0; t < 3; ++t) {
            const double start = t * duration / 3;
            tracks.push_back({{"anchor", start}, {"start", start}, {"end", start + duration / 4}});
            names[karvona::formatTrackKey(start)] = "Track " + std::to_string(t + 1);
        }
        document["settings"] = {{"tracks", tracks}};
        document["trackNames"] = names;
        document["tags"] = {{"artist", "Someone"}, {"album", "Somewhere live"}, {"year", "2024"}};
    }
    return karvona::compactJSON(document);
}

// The library of a size, made once and kept.
fs::path libraryOf(const Size& size) {
    const fs::path root = dataFolder() / (size.name() + (legacyLevels() ? "-legacy" : "")) / "Recordings";
    const fs::path done = root.parent_path() / "complete";
    if (fs::exists(done)) return root;
    fs::remove_all(root.parent_path());
    fs::create_directories(root);
    std::fprintf(stderr, "Making the library %s in %s...\n", size.name().c_str(), root.c_str());
    const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            std::minstd_rand random(w + 1);
            for (int i = static_cast<int>(w); i < size.recordings; i += static_cast<int>(workers)) {
                const std::string id = karvona::newUUID();
                const std::string text = makeDocument(id, i, size.minutes, random);
                std::ofstream(root / (id + ".json"), std::ios::binary) << text;
                std::ofstream(root / (id + ".caf"), std::ios::binary) << "caf";
            }
        });
    for (auto& thread : threads) thread.join();
    std::ofstream(done) << "ok\n";
    // A document changed within the last two seconds is not trusted unread.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return root;
}

// The least a listing must do: the folder, each document through simdjson's
// on-demand parser, every member but the envelope copied out as it stands,
// sorted newest first.
std::string baselineListing(const fs::path& root) {
    std::vector<std::string> names;
    std::unordered_set<std::string> present;
    DIR* dir = ::opendir(root.c_str());
    while (dirent* entry = ::readdir(dir)) {
        names.emplace_back(entry->d_name);
        present.insert(entry->d_name);
    }
    ::closedir(dir);
    struct Item {
        double created;
        std::string json;
    };
    std::vector<Item> items;
    simdjson::ondemand::parser parser;
    for (const auto& name : names) {
        if (name.size() != 41 || name.substr(36) != ".json") continue;
        const std::string stem = name.substr(0, 36);
        if (!present.count(stem + ".caf") && !present.count(stem + ".wav")) continue;
        simdjson::padded_string text;
        if (simdjson::padded_string::load((root / name).string()).get(text)) continue;
        simdjson::ondemand::document document;
        simdjson::ondemand::object object;
        if (parser.iterate(text).get(document) || document.get_object().get(object)) continue;
        Item item{0, "{"};
        bool ok = true;
        for (auto member : object) {
            simdjson::ondemand::field field;
            std::string_view key;
            if (std::move(member).get(field) || field.unescaped_key().get(key)) {
                ok = false;
                break;
            }
            if (key == "envelope") continue;
            simdjson::ondemand::value value = field.value();
            std::string_view raw;
            simdjson::ondemand::json_type type;
            if (value.type().get(type)) {
                ok = false;
                break;
            }
            if (type == simdjson::ondemand::json_type::object) {
                simdjson::ondemand::object inner;
                ok = !value.get_object().get(inner) && !inner.raw_json().get(raw);
            } else if (type == simdjson::ondemand::json_type::array) {
                simdjson::ondemand::array inner;
                ok = !value.get_array().get(inner) && !inner.raw_json().get(raw);
            } else {
                if (key == "created") ok = !value.get_double().get(item.created);
                raw = value.raw_json_token();
            }
            if (!ok) break;
            if (item.json.size() > 1) item.json += ',';
            item.json += '"';
            item.json += key;
            item.json += "\":";
            item.json += raw;
        }
        if (!ok) continue;
        item.json += '}';
        items.push_back(std::move(item));
    }
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.created > b.created; });
    std::string out = "[";
    for (const auto& item : items) {
        if (out.size() > 1) out += ',';
        out += item.json;
    }
    return out + "]";
}

fs::path cacheFileFor(const Size& size) { return dataFolder() / "list-cache" / (size.name() + ".cache"); }

std::unique_ptr<RecordingLibrary> openLibrary(const fs::path& root, const fs::path& cacheFile) {
    LibraryEnvironment env;
    env.root = root;
    env.listCacheFile = cacheFile;
    return std::make_unique<RecordingLibrary>(env);
}

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

template <typename F>
double median(int runs, F&& run) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) times.push_back(run());
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void BM_List(benchmark::State& state, Size size) {
    const fs::path root = libraryOf(size);
    Figures& f = figures[size.name()];
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().extension() == ".json") f.jsonMB += static_cast<double>(entry.file_size()) / 1e6;
    const int runs = size.recordings * size.minutes > 20'000 ? 3 : 5;
    std::string expected;
    for (auto _ : state) {
        // The baseline's first run also brings every document into the page cache.
        baselineListing(root);
        const fs::path cacheFile = cacheFileFor(size);
        std::string reply;
        // Ours and the baseline alternate, in wall time and in CPU time of all
        // threads: ours reads with several, the baseline with one.
        std::vector<double> baselineWall, baselineCpu, coldWall, coldCpu;
        for (int run = 0; run < runs; ++run) {
            auto baseline = [&] {
                const double c0 = processCpuSeconds();
                const auto t0 = std::chrono::steady_clock::now();
                expected = baselineListing(root);
                baselineWall.push_back(seconds(std::chrono::steady_clock::now() - t0));
                baselineCpu.push_back(processCpuSeconds() - c0);
            };
            auto cold = [&] {
                fs::remove(cacheFile);
                auto library = openLibrary(root, cacheFile);
                const double c0 = processCpuSeconds();
                const auto t0 = std::chrono::steady_clock::now();
                reply = library->listingJSON();
                coldWall.push_back(seconds(std::chrono::steady_clock::now() - t0));
                coldCpu.push_back(processCpuSeconds() - c0);
            };
            alternately(run, baseline, cold);
        }
        f.baseline = medianOf(baselineWall);
        f.cold = medianOf(coldWall);
        f.baselineCpu = medianOf(baselineCpu);
        f.coldCpu = medianOf(coldCpu);
        f.baselineMemoryMB = listingPeakMiB(root, "baseline");
        f.sameReply = reply == expected;
        f.listed = Json::parse(reply).size();

        f.coldMemoryMB = listingPeakMiB(root, "ours");

        // The last cold run left the cache file.
        f.start = median(runs, [&] {
            auto library = openLibrary(root, cacheFile);
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(library->listingJSON());
            return seconds(std::chrono::steady_clock::now() - t0);
        });

        auto library = openLibrary(root, cacheFile);
        library->listingJSON();
        f.warm = median(runs, [&] {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(library->listingJSON());
            return seconds(std::chrono::steady_clock::now() - t0);
        });

        // One rename through the library, as the page's "update" does.
        const Json first = Json::parse(library->listingJSON())[0];
        const std::uint64_t readsBefore = library->listingCounters().documentsRead;
        library->updateMetadata(first["id"], Json{{"title", first.value("title", "") + " (renamed)"}});
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(library->listingJSON());
        f.update = seconds(std::chrono::steady_clock::now() - t0);
        f.updateReads = library->listingCounters().documentsRead - readsBefore;
        library->updateMetadata(first["id"], Json{{"title", first.value("title", "")}});
        state.SetIterationTime(f.cold);
    }
    state.counters["cold_ms"] = f.cold * 1e3;
    state.counters["baseline_ms"] = f.baseline * 1e3;
    state.counters["cold_vs_baseline"] = f.cold / f.baseline;
    state.counters["cold_cpu_vs_baseline"] = f.coldCpu / f.baselineCpu;
    state.counters["start_ms"] = f.start * 1e3;
    state.counters["warm_ms"] = f.warm * 1e3;
    state.counters["update_reads"] = static_cast<double>(f.updateReads);
    state.counters["cold_peak_MiB"] = f.coldMemoryMB;
    state.counters["baseline_peak_MiB"] = f.baselineMemoryMB;
    state.counters["json_MB"] = f.jsonMB;
}

const char* met(bool yes) { return yes ? "met" : "NOT MET"; }

void printSummary() {
    std::printf("\nListing goals (%s levels; medians; files in the page cache)\n",
                legacyLevels() ? "full-precision" : "four-digit");
    std::printf("%-15s %8s %7s %10s %10s %7s %9s %9s %8s %7s %11s %11s\n", "library", "JSON MB", "listed", "baseline",
                "cold", "ratio", "start", "warm", "update", "reads", "cold peak", "base peak");
    for (const auto& [name, f] : figures) {
        std::printf("%-15s %8.0f %7zu %8.0fms %8.0fms %6.2fx %7.1fms %7.1fms %6.1fms %7llu %8.1fMiB %8.1fMiB%s\n",
                    name.c_str(), f.jsonMB, f.listed, f.baseline * 1e3, f.cold * 1e3, f.cold / f.baseline,
                    f.start * 1e3, f.warm * 1e3, f.update * 1e3, static_cast<unsigned long long>(f.updateReads),
                    f.coldMemoryMB, f.baselineMemoryMB, f.sameReply ? "" : "  (reply differs from the baseline's!)");
    }
    std::printf("\n");
    for (const auto& [name, f] : figures) {
        std::printf(
            "%-15s cold <= 1.5x baseline: %s (%.2fx) | in CPU time: %s (%.2fx, %.0f ms against %.0f ms) | "
            "cold < 2 s: %s | start < 2 s: %s | warm < 100 ms: %s | "
            "one read after an update: %s | peak < 100 MB: %s\n",
            name.c_str(), met(f.cold <= 1.5 * f.baseline), f.cold / f.baseline, met(f.coldCpu <= 1.5 * f.baselineCpu),
            f.coldCpu / f.baselineCpu, f.coldCpu * 1e3, f.baselineCpu * 1e3, met(f.cold < 2), met(f.start < 2),
            met(f.warm < 0.1), met(f.updateReads == 1), met(f.coldMemoryMB < 100));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--listing-peak") return measureListingPeak(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    for (const Size& size : chosenSizes())
        benchmark::RegisterBenchmark(("BM_List/" + size.name()).c_str(), BM_List, size)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    printSummary();
    benchmark::Shutdown();
    return 0;
}
