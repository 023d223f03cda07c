#include "no_traces.hpp"

#include <QSettings>
#include <QString>

namespace filecrypt {

void keep_no_settings() {
    // A folder under a device that always exists: mkdir fails there for
    // every user, root included, so a save stops at making the folder and
    // no file, lock or temporary appears anywhere. A format that throws the
    // values away would not do: QSettings makes the folder and tries a file
    // in it before it hands anything to the format.
    const QString nowhere = QStringLiteral("/dev/null/no-settings");
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, nowhere);
    }
}

}  // namespace filecrypt
