#include "winfront/qt/QtFileChooser.h"

#include "logging/Logger.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QLocale>
#include <QStringList>

std::vector<std::string> userInterfaceLanguages() {
    std::vector<std::string> languages;
    for (const QString& name : QLocale::system().uiLanguages()) {
        // "it-IT", "it_IT" and "it" all name Italian.
        const QString code = name.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0).toLower();
        if (!code.isEmpty()) languages.push_back(code.toStdString());
    }
    return languages;
}

std::optional<std::string> chooseExistingFile(const FileChooserRequest& request) {
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        logWarning("Player", "no display: the file chooser cannot be shown");
        return std::nullopt;
    }
    // No owner window, the working directory, one filter, and only a file
    // that exists can be confirmed.
    QFileDialog dialog(nullptr, QString::fromStdString(request.title));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilter(QString::fromStdString(request.filterDescription + " (" + request.filterPattern + ")"));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.front().toStdString();
}
