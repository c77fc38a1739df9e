// The onboarding window's glyph field: one whole frame at the window's size
// (both jellyfish deposited, grid, snow and the cell pass) against drawing
// the grid image alone, in the same run. A frame must stay within a third of
// the 33 ms budget of 30 frames a second: the frame's CPU column (the
// process's CPU time per frame) is the figure to compare.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cstdlib>

#include "Tarnu/Onboarding/GlyphFieldModel.h"

namespace {

using tarnu::GlyphFieldModel;

// A model swum for a second, so the jellyfish have left their start points.
GlyphFieldModel& field() {
    static GlyphFieldModel model = [] {
        GlyphFieldModel made(20240601, false);
        made.layout(880, 544, 2);
        for (int i = 1; i <= 30; ++i) made.tick(i / 30.0);
        return made;
    }();
    return model;
}

QImage& canvas() {
    static QImage image = [] {
        QImage made(1760, 1088, QImage::Format_ARGB32_Premultiplied);
        made.setDevicePixelRatio(2);
        return made;
    }();
    return image;
}

void BM_GridImageAlone(benchmark::State& state) {
    GlyphFieldModel& model = field();
    for (auto _ : state) {
        QPainter painter(&canvas());
        model.drawGrid(painter);
        painter.end();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GridImageAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeFrame(benchmark::State& state) {
    GlyphFieldModel& model = field();
    double now = 1.0;
    for (auto _ : state) {
        now += 1.0 / 30;
        model.tick(now);
        QPainter painter(&canvas());
        painter.setRenderHint(QPainter::Antialiasing);
        model.draw(painter, now);
        painter.end();
        benchmark::ClobberMemory();
    }
    state.counters["cells"] = model.stats().cells;
}
BENCHMARK(BM_WholeFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The deposit alone: both jellyfish into the cell buffers.
void BM_Deposit(benchmark::State& state) {
    GlyphFieldModel& model = field();
    double now = 1.0;
    for (auto _ : state) {
        now += 1.0 / 30;
        model.deposit(now);
        benchmark::DoNotOptimize(model.brightness().data());
    }
}
BENCHMARK(BM_Deposit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
