// How long "status" waits while the page sends 1,000 tag updates at once.
// The page's messages arrive from another thread as the web view's do, the
// main thread turns the loop, and documents are read and written on a worker
// pool as in the app. The baseline is the same status asked with nothing
// else going on; the goal is every answer within 50 ms.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/worker_pool.h"
#include "support/fake_capture_service.h"
#include "support/fakes.h"
#include "support/manual_main_loop.h"
#include "support/temp_dir.h"
#include "../tests/platform/library_support.h"
#include "workspace/view_controller.h"

namespace karvona {
namespace {

using namespace karvona::testing;
using Clock = std::chrono::steady_clock;

// Runs a ViewController on fakes and a hand-turned loop, first idle and then under a burst, and
// finally reads the document back. In measure, a page thread only posts requests, while the
// calling thread turns the loop that runs them and collects the answers. The page thread signals
// its end through stopped_, after which the caller joins it and computes the waits. The exit
// status is 0 only if both the time goal and the final title hold.
constexpr int kUpdates = 1000;
constexpr double kGoalMs = 50;

class Bench {
public:
    // At least two workers even where the core count is 1 or reported as 0; 8 cores give 4.
    Bench() : workers_("bench-workers", std::max(2u, std::thread::hardware_concurrency() / 2)) {
        ViewControllerEnvironment env;
        env.loop = &loop_;
        env.defaults = &store_;
        env.desktop = &desktop_;
        env.log = &log_;
        env.captureService = &capture_;
        env.messenger = &messenger_;
        env.activateApplication = [] {};
        env.runInBackground = [this](std::function<void()> job) { workers_.run(std::move(job)); };
        env.resourceDirectory = dir_.path() / "share";
        // The page file is put in place before the controller is created and loads its view.
        std::filesystem::create_directories(dir_.path() / "share" / "Flow");
        writeTextFile(dir_.path() / "share" / "Flow" / "editor.html", "<!doctype html>");
        env.makeWebView = [](WebViewDelegate&) { return std::make_unique<SilentWebView>(); };
        const auto root = dir_.path() / "Recordings";
        env.openLibrary = [root] { return openFolderLibrary(root); };
        controller_ = std::make_unique<ViewController>(std::move(env));
        controller_->loadView();
        // The sample's id is the document that the updates and finalTitle address. If the reply is
        // not a value, id_ stays empty.
        const RequestResult sample = ask("sample");
        if (const auto* value = std::get_if<ReplyValue>(&sample)) id_ = stringMember(value->json(), "id").value_or("");
    }

    // Answers on the main thread, which turns the loop meanwhile.
    RequestResult ask(const std::string& type, Json body = Json::object()) {
        // The posted job and the reply write to this local by reference, which holds because the
        // loop below does not end before the answer. A request that is never answered would keep
        // it turning.
        std::optional<RequestResult> result;
        loop_.post([&] { controller_->handleWorkspaceRequest(type, body, [&](RequestResult r) { result = r; }); });
        while (!result) turn();
        return *result;
    }

    // The longest and the 95th-percentile wait of "status" asked every 2 ms
    // from the page's thread while `updates` tag updates are in flight.
    struct Waits {
        double longest = 0;
        double p95 = 0;
        int asked = 0;
        double burstMs = 0;
    };
    Waits measure(int updates) {
        std::atomic<int> answered{0};
        // With no updates there is nothing to wait for, so the idle measurement ends after its 50
        // status requests.
        std::atomic<bool> done{updates == 0};
        std::mutex lock;
        std::vector<double> waits;
        const auto began = Clock::now();
        std::thread page([&] {
            // All updates are posted without waiting for answers. Each job copies i, since the
            // loop variable moves on before the job runs.
            for (int i = 0; i < updates; ++i)
                loop_.post([&, i] {
                    Json body{{"id", id_},
                              {"session", {{"tags", {{"title", "Take " + std::to_string(i)}}}}},
                              {"envelopeColumns", 0}};
                    controller_->handleWorkspaceRequest("update", body, [&](RequestResult) {
                        // Any reply counts, an error included; the last one ends the burst.
                        if (++answered == updates) done = true;
                    });
                });
            int statuses = 0;
            // Asks until every update is answered, and at least 50 times, so that a quick burst
            // still gives a usable sample.
            while (!done || statuses < 50) {
                // Taken before posting, so the wait includes the time the request spends queued in
                // the loop.
                const auto asked = Clock::now();
                loop_.post([&, asked] {
                    controller_->handleWorkspaceRequest("status", Json::object(), [&, asked](RequestResult) {
                        std::lock_guard guard(lock);
                        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
                    });
                });
                ++statuses;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            stopped_ = true;
        });
        while (!stopped_) turn();
        page.join();
        // Cleared so that measure can be called again on the same Bench.
        stopped_ = false;
        // Gives status requests posted just before the page thread ended time to be answered.
        // burstMs includes these turns, at least 4 ms.
        for (int i = 0; i < 20; ++i) turn();
        Waits result;
        result.burstMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        std::sort(waits.begin(), waits.end());
        result.asked = static_cast<int>(waits.size());
        if (!waits.empty()) {
            result.longest = waits.back();
            // Multiplying before dividing keeps the index whole and below the size: 50 waits give
            // index 47, the 48th smallest.
            result.p95 = waits[waits.size() * 95 / 100];
        }
        return result;
    }

    // A failed request and a missing title give different texts, and neither can equal a "Take"
    // title.
    std::string finalTitle() {
        const RequestResult got = ask("get", Json{{"id", id_}, {"envelopeColumns", 0}});
        const auto* value = std::get_if<ReplyValue>(&got);
        if (!value) return "(unreadable)";
        const Json document = value->json();
        const Json* tags = objectMember(document, "tags");
        return tags ? stringMember(*tags, "title").value_or("") : "";
    }

private:
    // The short sleep keeps the loop from spinning on a core, at the price of about 0.2 ms added
    // to a wait.
    void turn() {
        loop_.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    // The order matters: controller_ is declared after the loop, the fakes and the pool it points
    // to, so it is destroyed before them.
    TempDir dir_;
    ManualMainLoop loop_;
    FakePreferenceStore store_;
    FakeDesktop desktop_;
    FakeLog log_;
    FakeCaptureService capture_;
    FakeMessenger messenger_;
    WorkerPool workers_;
    std::unique_ptr<ViewController> controller_;
    std::string id_;
    std::atomic<bool> stopped_{false};
};

}  // namespace
}  // namespace karvona

int main() {
    using namespace karvona;
    Bench bench;
    const auto idle = bench.measure(0);
    // Measured after the idle run on the same controller, so the two differ in load and not in
    // set-up.
    const auto burst = bench.measure(kUpdates);
    const std::string title = bench.finalTitle();
    std::printf("status while idle: longest %.2f ms, 95%% %.2f ms (%d asked)\n", idle.longest, idle.p95, idle.asked);
    std::printf("status during %d concurrent updates (%.0f ms): longest %.2f ms, 95%% %.2f ms (%d asked)\n", kUpdates,
                burst.burstMs, burst.longest, burst.p95, burst.asked);
    const bool met = burst.longest < kGoalMs;
    std::printf("goal: every status within %.0f ms during the updates: %s\n", kGoalMs, met ? "met" : "NOT MET");
    // Updates are numbered from 0, so the last of 1000 is "Take 999". An earlier title here would
    // mean that updates were applied out of order or lost.
    const bool last = title == "Take " + std::to_string(kUpdates - 1);
    std::printf("the document after them holds the last request's title: %s\n", last ? "met" : "NOT MET");
    return met && last ? 0 : 1;
}
