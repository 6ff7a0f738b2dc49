#include "viewer/ViewerStartup.h"

#include "logging/Logger.h"
#include "winfront/HeadlessViewer.h"

#include <boost/format.hpp>

#include <chrono>
#include <cstdlib>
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
    auto viewer = std::make_shared<HeadlessViewer>(params);

    std::thread controlThread([viewer] {
        for (int run = 0; run < controlSessionRuns; ++run) {
            const int result = viewer->runControlSession();
            if (result == 0) break;
            std::cout << "connect returned " << result << std::endl;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    const int exitCode = viewer->run();
    controlThread.join();
    if (!viewer->waitSessionEnd(sessionExitWait))
        logWarning("Viewer", "runViewer: the session thread did not end in time");

    // Without a display the viewer can leave a picture of what it showed.
    if (const char* screenshot = std::getenv("OPVIEW_SCREENSHOT"))
        if (!viewer->writeScreenshot(screenshot))
            logWarning("Viewer", (boost::format("runViewer: cannot write screenshot %1%") % screenshot).str());
    return exitCode;
}
