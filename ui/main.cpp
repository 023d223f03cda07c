// Entry point: the window, then the event loop until the user closes it.
#include <QApplication>
#include <QIcon>
#include <QWidget>
#include <cstdio>
#include <filecrypt/process.hpp>
#include <memory>
#include <optional>

#include "accessible_window.hpp"
#include "display_check.hpp"
#include "main_window.hpp"
#include "no_traces.hpp"

int main(int argc, char** argv) {
    // The window may do anything the core does, so it sets all of it up.
    for (const std::string_view problem :
         {filecrypt::prepare_process(), filecrypt::prepare_crypto(filecrypt::needs_everything)}) {
        if (!problem.empty()) {
            std::fprintf(stderr, "rsa-file-crypt: %.*s\n", static_cast<int>(problem.size()), problem.data());
            return 1;
        }
    }
    // Qt aborts when it finds no display; say what to use instead.
    if (const std::optional<std::string> missing = filecrypt::missing_display_message()) {
        std::fprintf(stderr, "%s\n", missing->c_str());
        return 1;
    }
    // No history of the folders visited, no state between runs.
    filecrypt::keep_no_settings();
    std::optional<filecrypt::platform_start_guard> starting(std::in_place);
    QApplication app(argc, argv);
    starting.reset();
    // After the application object, whose own factory it must come after.
    filecrypt::present_windows_as_windows();
    QApplication::setApplicationName(QStringLiteral("rsa-file-crypt"));
    // Title bars and task switchers find the installed icon through the theme,
    // and the desktop entry through this name.
    QGuiApplication::setDesktopFileName(QStringLiteral("rsa-file-crypt"));
    QApplication::setWindowIcon(
        QIcon::fromTheme(QStringLiteral("rsa-file-crypt"), QIcon(QStringLiteral(":/icons/rsa-file-crypt.png"))));
    const std::unique_ptr<QWidget> root = filecrypt::build_main_window();
    filecrypt::show_main_window(root.get());
    return QApplication::exec();
}
