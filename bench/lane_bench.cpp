// The lane detector's cost per picture on the simulated front camera's road
// (Google Benchmark): one KEVO_RunLDWS on a 400 x 240 picture, as the lane
// thread runs it for every picture the multiplexer marks ready.  The share
// of one core at 30 pictures a second is the time per picture x 30.
//
//   build/bench/lane_bench_varlo260 [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <vector>

#include "lanefind.h"
#include "scenario.h"
#include "scene.h"
#include "system_config.h"
#include "v4l2.h"

namespace {

using board::sim::camera::SceneKind;
using board::sim::camera::SceneRenderer;
using board::sim::camera::World;

// Thirty road pictures (one second at 90 km/h), scaled as the multiplexer does.
std::vector<std::vector<uint8_t>> road_pictures()
{
    auto sc = board::sim::Scenario::parse("0 speed kmh=90\n");
    World world(sc);
    SceneRenderer r(SceneKind::Front, 1920, 1080, {});
    std::vector<uint8_t> pic(r.frame_size());
    std::vector<std::vector<uint8_t>> out;
    for (int f = 0; f < 30; f++) {
        r.render(world.at(f / 30.0), (uint64_t)f, pic.data());
        std::vector<uint8_t> small(LANE_YUV_SIZE);
        auto plane = [&](const uint8_t *src, int w, int h, int ow, int oh, uint8_t *dst) {
            for (int y = 0; y < oh; y++)
                for (int x = 0; x < ow; x++)
                    dst[(size_t)y * ow + x] = src[(size_t)((2 * y + 1) * h / (2 * oh)) * w + (2 * x + 1) * w / (2 * ow)];
        };
        plane(pic.data(), 1920, 1080, 400, 240, small.data());
        plane(pic.data() + 1920 * 1080, 960, 540, 200, 120, small.data() + LANE_Y_SIZE);
        plane(pic.data() + 1920 * 1080 * 5 / 4, 960, 540, 200, 120, small.data() + LANE_Y_SIZE * 5 / 4);
        out.push_back(std::move(small));
    }
    return out;
}

void BM_LanePicture(benchmark::State &state)
{
    static auto pictures = road_pictures();
    CFG_WRITE_INT(TopHLineYPoint, 136);
    CFG_WRITE_INT(BottomHLineYPoint, 206);
    CFG_WRITE_INT(lTireXPoint, 200);
    CFG_WRITE_INT(rTireXPoint, 300);
    CFG_WRITE_INT(setLtireOffset, 5);
    CFG_WRITE_INT(setRtireOffset, 5);
    CFG_WRITE_INT(setLDWSEnable, 1);
    lanefind_reset_for_test();
    KEVO_preInit(2.0, 3.14159 / 180);
    KEVO_ResetAxis(0);
    size_t i = 0;
    for (auto _ : state) {
        psnapshot_buf = pictures[i++ % pictures.size()].data();
        KEVO_RunLDWS(2.0, 3.14159 / 180);
    }
    psnapshot_buf = nullptr;
    state.counters["core_share_at_30fps"] =
        benchmark::Counter(state.iterations() / 30.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LanePicture)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
