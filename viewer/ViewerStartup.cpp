#include "viewer/ViewerStartup.h"

#include "logging/Logger.h"

#include <boost/format.hpp>

int runViewer(std::shared_ptr<ViewerParameters> params, int company) {
    // The session core does not exist yet: report what would be started.
    logInfo("Viewer", (boost::format("runViewer: control endpoint %1%:%2%, colors %3%, company %4%") %
                       params->controlHost % params->controlPort % params->colorDepth % company)
                          .str());
    return 0;
}
