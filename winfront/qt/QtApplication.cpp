#include "winfront/qt/QtApplication.h"

#include "logging/Logger.h"
#include "logging/ViewerChannel.h"

#include <QApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

const std::string& channel = viewerChannel;

bool hasEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

struct QtApplication::State {
    // QApplication keeps references to these for its whole life.
    int argc = 1;
    std::string name;
    char* argv[2] = {nullptr, nullptr};
    std::unique_ptr<QApplication> application;  // empty when one existed before
};

namespace {

// Qt's own diagnostics go to the viewer's log rather than to the console of
// the controlling application.
void logQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const std::string text = "Qt: " + message.toStdString();
    try {
        if (type == QtCriticalMsg || type == QtFatalMsg)
            logWarning(channel, text);
        else
            logDebug(channel, text);
    } catch (const Logger::LoggerException&) {
        // A program without a log: only what matters reaches the console.
        if (type != QtDebugMsg && type != QtInfoMsg) std::cerr << text << std::endl;
    }
    if (type == QtFatalMsg) {
        // Qt would abort (and leave a crash dump for what is no crash): the
        // program ends as it does for any error at its start.
        std::cerr << "Unhandled Exception reached the top of main: " << text << ", application will now exit"
                  << std::endl;
        std::_Exit(startFailureExitCode);
    }
}

// The X display Qt will use, when it is one: DISPLAY set and no other
// platform asked for or preferred.
std::optional<std::string> x11DisplayToOpen() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::nullopt;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && std::string_view(platform).substr(0, 3) != "xcb") return std::nullopt;
    if (!platform && hasEnv("WAYLAND_DISPLAY")) return std::nullopt;
    return std::string(display);
}

}  // namespace

bool QtApplication::chooseOffscreenWithoutDisplay() {
    if (hasEnv("QT_QPA_PLATFORM") || hasEnv("DISPLAY") || hasEnv("WAYLAND_DISPLAY")) return false;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return true;
}

QtApplication::QtApplication(const char* programName) : state(std::make_unique<State>()) {
    if (QCoreApplication::instance()) return;  // a test or a host program made one
    if (chooseOffscreenWithoutDisplay())
        logInfo(channel, "no display: the window runs on the offscreen platform");
    // A display that cannot be opened is a clear error, not Qt's abort.
    if (const auto display = x11DisplayToOpen()) {
        xcb_connection_t* connection = xcb_connect(display->c_str(), nullptr);
        const bool opened = connection && !xcb_connection_has_error(connection);
        if (connection) xcb_disconnect(connection);
        if (!opened) throw std::runtime_error("cannot open the display \"" + *display + "\"");
    }
    qInstallMessageHandler(logQtMessage);
    state->name = programName;
    state->argv[0] = state->name.data();
    state->application = std::make_unique<QApplication>(state->argc, state->argv);
    QApplication::setQuitOnLastWindowClosed(false);
}

QtApplication::~QtApplication() {
    if (!state->application) return;
    state->application.reset();
    qInstallMessageHandler(nullptr);
}

bool QtApplication::offscreen() const { return QGuiApplication::platformName() == QLatin1String("offscreen"); }
