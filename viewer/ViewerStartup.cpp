#include "viewer/ViewerStartup.h"

#include "crash/CrashReporter.h"
#include "logging/Logger.h"
#include "winfront/WinViewer.h"
#include "winfront/qt/QtWindowSystem.h"

#include <boost/format.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

constexpr int controlSessionRuns = 3;
// How long the program waits at exit for the session thread to finish its
// teardown (it was already told to stop).
constexpr auto sessionExitWait = std::chrono::seconds(5);

}  // namespace

int runViewer(std::shared_ptr<ViewerParameters> params, int company) {
    logDebug("Viewer", (boost::format("runViewer (company = %1%)") % company).str());
    // The viewer runs the same whether or not crash reporting could start.
    if (!startCrashReporter(company, fileVersionString()))
        logWarning("Viewer", "runViewer: crash reporting is off (the reason is on standard error)");
    // The Qt application lives on this thread, which runs the windows, and
    // outlasts the viewer's windows (closed by run() before it returns).
    QtApplication application("opview");
    auto viewer = std::make_shared<WinViewer>(params, std::make_shared<QtWindowSystem>());

    std::thread controlThread([viewer] {
        for (int run = 0; run < controlSessionRuns; ++run) {
            const int result = viewer->runControlSession();
            if (result == 0) break;
            std::cout << "connect returned " << result << std::endl;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // A diagnostic: the window's picture compared with the decoded
    // framebuffer after every update, the outcome written to the file named.
    const char* pictureCheckFile = std::getenv("OPVIEW_PICTURE_CHECK");
    auto pictureAudit = pictureCheckFile ? std::make_shared<PictureAudit>() : nullptr;
    if (pictureAudit) viewer->auditPicture(pictureAudit);

    const int exitCode = viewer->run();
    controlThread.join();
    if (!viewer->waitSessionEnd(sessionExitWait))
        logWarning("Viewer", "runViewer: the session thread did not end in time");

    // A picture of what the viewer showed last, from its back buffer: what
    // the main job leaves behind without a display, and what tests compare.
    if (const char* screenshot = std::getenv("OPVIEW_SCREENSHOT"))
        if (!viewer->writeScreenshot(screenshot))
            logWarning("Viewer", (boost::format("runViewer: cannot write screenshot %1%") % screenshot).str());
    if (pictureAudit) {
        std::ofstream(pictureCheckFile) << pictureAudit->summary() << '\n';
        if (pictureAudit->updatesDiffering() > 0) logWarning("Viewer", pictureAudit->summary());
    }
    return exitCode;
}
