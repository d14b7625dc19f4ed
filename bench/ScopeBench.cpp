// One scope step at the main window's size and at a 4K-wide size: hidden (the picture work alone)
// and shown on a window (with the copy to the screen), beside the scroll's bare memory copy.
#include "controls/velSimScope.h"

#include <QApplication>
#include <QImage>
#include <benchmark/benchmark.h>

#include <cstring>

namespace {

void Step(benchmark::State &state, bool shown)
{
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    QWidget window;
    window.resize(width, height);
    auto *scope = new TvelSimScope(&window);
    scope->SetBounds(0, 0, width, height);
    scope->SetGridsize(16);
    scope->SetBaseline(50);
    int updates = 0;
    // Moving values, so both traces draw sloped segments as well as flat ones.
    scope->OnUpdate = [&updates](TvelSimScope *sender) {
        ++updates;
        sender->SetPosition(updates * 7 % 100);
        sender->SetPosition2(100 - updates * 3 % 100);
    };
    if (shown) {
        window.show();
        QApplication::processEvents();
    }
    for (auto _ : state)
        scope->ScopeStep();
    state.SetItemsProcessed(state.iterations());
    state.counters["pixels"] = double(width) * height;
}

// The floor of a step: the scroll alone, one memmove of each row of a buffer of that size.
void BM_ScrollFloor(benchmark::State &state)
{
    QImage buffer(int(state.range(0)), int(state.range(1)), QImage::Format_RGB32);
    buffer.fill(Qt::black);
    for (auto _ : state) {
        for (int y = 0; y < buffer.height(); ++y) {
            uchar *line = buffer.scanLine(y);
            std::memmove(line, line + 2 * sizeof(QRgb), size_t(buffer.width() - 2) * sizeof(QRgb));
        }
        benchmark::DoNotOptimize(buffer.constBits());
    }
    state.counters["pixels"] = double(buffer.width()) * buffer.height();
}

void BM_StepHidden(benchmark::State &state)
{
    Step(state, false);
}

void BM_StepShown(benchmark::State &state)
{
    Step(state, true);
}

} // namespace

BENCHMARK(BM_ScrollFloor)->Args({465, 217})->Args({3840, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepHidden)->Args({465, 217})->Args({3840, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepShown)->Args({465, 217})->Args({3840, 1080})->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
