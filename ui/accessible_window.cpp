#include "accessible_window.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QString>
#include <QWidget>

namespace filecrypt {

namespace {

// Qt gives a plain QWidget the role of a client area even when it is a
// window of its own, and a screen reader then announces the main window as
// a "filler" it does not treat as a window. Dialogs and everything else
// keep Qt's own interfaces: Qt asks with their class names first.
QAccessibleInterface* plain_window(const QString& class_name, QObject* object) {
    if (class_name != QLatin1String("QWidget") || !object->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (!widget->isWindow()) return nullptr;
    return new QAccessibleWidget(widget, QAccessible::Window);
}

}  // namespace

void present_windows_as_windows() {
    QAccessible::removeFactory(plain_window);  // installed once, however often called
    QAccessible::installFactory(plain_window);
}

}  // namespace filecrypt
