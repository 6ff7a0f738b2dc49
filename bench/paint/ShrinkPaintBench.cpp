// op_shrink_paint_bench: what one 100x100 change of a 3840x2160 remote
// screen costs to paint into a 1440x810 canvas (37.5 %), against the same
// change at 100 %. Below half size the canvas is painted through the
// averaging filter; the figure "whole copy" is the earlier way, a smooth
// rescale of the whole picture after every change, for comparison.
//
// Paints go into an image with QPainter, as the canvas's paint does, on the
// offscreen platform. Prints the median CPU time per update of each way over
// a few hundred changes at spread-out places.
#include "winfront/AreaAverageScaler.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <vector>

namespace {

constexpr int remoteWidth = 3840, remoteHeight = 2160;
constexpr int canvasWidth = 1440, canvasHeight = 810;
constexpr int change = 100;

double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double medianMs(int updates, const std::function<void(int x, int y)>& paint) {
    std::mt19937 random(5);
    std::vector<double> times;
    for (int i = 0; i < updates; ++i) {
        const int x = int(random() % (remoteWidth - change)), y = int(random() % (remoteHeight - change));
        const double before = cpuMs();
        paint(x, y);
        times.push_back(cpuMs() - before);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The canvas rectangle a source rectangle lands on at width/height scale,
// widened to whole pixels.
QRect scaledArea(int x, int y, int w, int h) {
    const int left = x * canvasWidth / remoteWidth, top = y * canvasHeight / remoteHeight;
    const int right = ((x + w) * canvasWidth + remoteWidth - 1) / remoteWidth;
    const int bottom = ((y + h) * canvasHeight + remoteHeight - 1) / remoteHeight;
    return {left, top, right - left, bottom - top};
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication application(argc, argv);
    const int updates = argc > 1 ? std::atoi(argv[1]) : 300;

    std::mt19937 random(1);
    QImage remote(remoteWidth, remoteHeight, QImage::Format_RGB32);
    for (int y = 0; y < remoteHeight; ++y) {
        auto* line = reinterpret_cast<std::uint32_t*>(remote.scanLine(y));
        for (int x = 0; x < remoteWidth; ++x) line[x] = 0xFF000000u | (random() & 0xFFFFFFu);
    }
    QImage canvas(canvasWidth, canvasHeight, QImage::Format_RGB32);
    QImage fullCanvas(remoteWidth, remoteHeight, QImage::Format_RGB32);

    const double oneToOne = medianMs(updates, [&](int x, int y) {
        QPainter painter(&fullCanvas);
        painter.drawImage(QPoint(x, y), remote, QRect(x, y, change, change));
    });

    AreaAverageScaler shrinker;
    QImage scratch;
    const double averaged = medianMs(updates, [&](int x, int y) {
        shrinker.setGeometry(remoteWidth, remoteHeight, canvasWidth, canvasHeight);
        const QRect area = scaledArea(x, y, change, change);
        if (scratch.width() < area.width() || scratch.height() < area.height())
            scratch = QImage(area.size(), QImage::Format_RGB32);
        shrinker.scale(reinterpret_cast<const std::uint32_t*>(remote.constBits()), remoteWidth, area.x(), area.y(),
                       area.width(), area.height(), reinterpret_cast<std::uint32_t*>(scratch.bits()),
                       std::size_t(scratch.bytesPerLine()) / 4);
        QPainter painter(&canvas);
        painter.drawImage(area.topLeft(), scratch, QRect(QPoint(0, 0), area.size()));
    });

    const double wholeCopy = medianMs(std::max(updates / 20, 5), [&](int x, int y) {
        const QImage small =
            remote.scaled(canvasWidth, canvasHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QRect area = scaledArea(x, y, change, change);
        QPainter painter(&canvas);
        painter.drawImage(area.topLeft(), small, area);
    });

    std::printf("%dx%d remote, %dx%d change, median CPU per painted update:\n", remoteWidth, remoteHeight, change,
                change);
    std::printf("  100 %%                          %8.3f ms\n", oneToOne);
    std::printf("  37.5 %%, the changed area       %8.3f ms  (%.2fx the 100 %% case)\n", averaged,
                averaged / oneToOne);
    std::printf("  37.5 %%, whole copy (earlier)   %8.3f ms  (%.2fx)\n", wholeCopy, wholeCopy / oneToOne);
    return 0;
}
