// kivo-window-bench: the window's upload speed against kivo-flash's, and the window's start-up
// to its first paint. Runs on whatever Qt platform is set; scripts/bench sets the offscreen one.
// Prints its figures as "name: value".
#include "Bench.h"
#include "SimFixture.h"

#include "Forms.h"
#include "Startup.h"
#include "Unit1.h"

#include <QFileDialog>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* FirstPaintChild = "--first-paint-child";

std::int64_t MonotonicNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void Check(bool ok, const std::string& what) {
    if (!ok)
        throw std::runtime_error(what);
}

// Answers the window's file chooser with path, as a user who picks the file does, or cancels it
// when path is empty.
void AnswerFileChooser(const QString& path) {
    SetModalHook([path](QDialog& dialog) {
        auto* files = qobject_cast<QFileDialog*>(&dialog);
        if (files == nullptr) { // an error box: the upload went wrong
            std::cerr << "kivo-window-bench: an error box was shown" << std::endl;
            return int(QDialog::Rejected);
        }
        if (path.isEmpty())
            return int(QDialog::Rejected);
        files->selectFile(path);
        static_cast<QDialog*>(files)->accept();
        return files->result();
    });
}

// Processor time of a click on "Send file" whose file chooser is cancelled: what the chooser
// costs, which an upload's processor time leaves out.
double ChooserCpuSeconds(TForm1& form) {
    AnswerFileChooser({});
    const double cpu = ProcessCpuSeconds();
    form.Button3->click();
    return ProcessCpuSeconds() - cpu;
}

// One upload into a device that answers at once: the device's account of it, and the processor
// time of this process (the device's thread included) while it ran.
struct TUploadRun {
    TSimSession Session;
    double CpuSeconds = 0;
};

// One upload of image through "Send file" of form.
TUploadRun WindowUpload(TForm1& form, const std::string& image, int blocks) {
    TSimDevice device(DeviceOptions(blocks));
    device.Start();
    const double cpu = ProcessCpuSeconds();
    // A pseudo-terminal is not in the system's port list: the port goes into ComPort1 directly.
    form.ComPort1.SetPort(device.PortPath());
    AnswerFileChooser(QString::fromStdString(image));
    form.Button3->click(); // the whole upload runs inside, serving the window's events
    const double used = ProcessCpuSeconds() - cpu - ChooserCpuSeconds(form);
    // The device's own account says whether the upload went through.
    return {FinishedSession(device, 5s), used};
}

// One upload of image by kivo-flash's own code.
TUploadRun FlashUpload(const std::string& image, int blocks) {
    TSimDevice device(DeviceOptions(blocks));
    device.Start();
    const double cpu = ProcessCpuSeconds();
    TSimSession session = FlashInProcess(device, image, 115200);
    return {std::move(session), ProcessCpuSeconds() - cpu};
}

struct TBest {
    double BlocksPerSecond = 0;       // over the whole transfer
    double MedianBlocksPerSecond = 0; // by the median block
    double CpuMicrosecondsPerBlock = 0;
};

// The best of runs: a busy machine only ever slows an upload down or costs it more processor
// time (other programs' caches), so the best run is the least disturbed.
TBest Best(const std::vector<TUploadRun>& runs) {
    TBest best;
    best.CpuMicrosecondsPerBlock = 1e300;
    for (const TUploadRun& run : runs) {
        const TSimSession& s = run.Session;
        best.BlocksPerSecond = std::max(best.BlocksPerSecond, s.Blocks / TransferSeconds(s));
        best.MedianBlocksPerSecond =
            std::max(best.MedianBlocksPerSecond, 1 / MedianBlockSeconds(s));
        best.CpuMicrosecondsPerBlock =
            std::min(best.CpuMicrosecondsPerBlock, 1e6 * run.CpuSeconds / s.Blocks);
    }
    return best;
}

// Milliseconds from starting this program as a child to the end of the window's first paint.
double FirstPaintMilliseconds(const std::string& self, const TTestFolder& dir, int run) {
    const std::string report = (dir / ("paint" + std::to_string(run) + ".txt")).string();
    const TChildRun child =
        RunChild(self, {FirstPaintChild, std::to_string(MonotonicNanoseconds()), report});
    Check(child.ExitStatus == 0, "the start-up child failed");
    double ms = 0;
    std::ifstream in(report);
    in >> ms;
    Check(ms > 0, "the start-up child reported nothing");
    return ms;
}

// The child of FirstPaintMilliseconds: starts the application exactly as kivo-loader does and,
// once the window has painted for the first time, writes the milliseconds since spawnedAt to
// report and closes the window.
int RunFirstPaintChild(int argc, char** argv) {
    const std::int64_t spawnedAt = std::stoll(argv[2]);
    const std::string report = argv[3];
    TApplication application(argc, argv);
    struct TFirstPaint : QObject {
        std::int64_t SpawnedAt = 0;
        std::string Report;
        bool Seen = false;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (!Seen && event->type() == QEvent::Paint && watched == Form1) {
                Seen = true;
                // Queued: runs once the whole first paint, children included, is done.
                QTimer::singleShot(0, [this] {
                    const double ms = double(MonotonicNanoseconds() - SpawnedAt) / 1e6;
                    std::ofstream(Report) << ms << '\n';
                    Form1->close();
                });
            }
            return false;
        }
    } firstPaint;
    firstPaint.SpawnedAt = spawnedAt;
    firstPaint.Report = report;
    application.installEventFilter(&firstPaint);
    return RunLoader(application, EnumComPorts);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == FirstPaintChild)
        return RunFirstPaintChild(argc, argv);
    if (argc > 3) {
        std::cerr << "usage: kivo-window-bench [BLOCKS [RUNS]]\n";
        return 2;
    }
    const int blocks = argc > 1 ? std::stoi(argv[1]) : 4096; // 256 KiB
    const int runs = argc > 2 ? std::stoi(argv[2]) : 15;
    try {
        TTestFolder dir;
        const std::string image = (dir / "image.kbf").string();
        WriteFile(image, ImageBytes(static_cast<std::size_t>(blocks) * 64));

        TApplication application(argc, argv);
        application.SetTitle(QStringLiteral("Kivo bootloader"));
        TForm1 form;
        Form1 = &form;
        form.show();
        while (form.windowHandle() == nullptr || !form.windowHandle()->isExposed())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

        // Turn about, so that both see the same load of the machine.
        std::vector<TUploadRun> window, flashed;
        for (int i = 0; i < runs; ++i) {
            flashed.push_back(FlashUpload(image, blocks));
            window.push_back(WindowUpload(form, image, blocks));
        }
        const TBest w = Best(window), f = Best(flashed);
        Figure("window_blocks_per_second", w.BlocksPerSecond, 0);
        Figure("cli_blocks_per_second", f.BlocksPerSecond, 0);
        Figure("window_vs_cli_percent", 100 * w.BlocksPerSecond / f.BlocksPerSecond, 1);
        Figure("window_vs_cli_median_block_percent",
               100 * w.MedianBlocksPerSecond / f.MedianBlocksPerSecond, 1);
        Figure("window_cpu_per_block_us", w.CpuMicrosecondsPerBlock, 1);
        Figure("cli_cpu_per_block_us", f.CpuMicrosecondsPerBlock, 1);
        Form1 = nullptr;

        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        Check(n > 0, "cannot find this program");
        self[n] = '\0';
        std::vector<double> paints;
        for (int i = 0; i < runs; ++i)
            paints.push_back(FirstPaintMilliseconds(self, dir, i));
        Figure("window_first_paint_ms", Median(paints), 1);
    } catch (const std::exception& e) {
        std::cerr << "kivo-window-bench: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
