// Entry point: the window, then the event loop until the user closes it.
#include "main_window.hpp"
#include "support.hpp"

#include <QApplication>
#include <QWidget>

#include <memory>

int main(int argc, char** argv) {
    filecrypt::harden_process();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("rsa-file-crypt"));
    const std::unique_ptr<QWidget> root(filecrypt::build_main_window());
    root->show();
    return QApplication::exec();
}
