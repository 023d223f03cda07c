// Entry point: the window, then the event loop until the user closes it.
#include <QApplication>
#include <QIcon>
#include <QWidget>
#include <cstdio>
#include <filecrypt/process.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "accessible_window.hpp"
#include "display_check.hpp"
#include "main_window.hpp"
#include "no_traces.hpp"

namespace {

int refuse(std::string_view problem) {
    std::fprintf(stderr, "rsa-file-crypt: %.*s\n", static_cast<int>(problem.size()), problem.data());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::string_view problem = filecrypt::prepare_process(); !problem.empty()) return refuse(problem);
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
    const std::unique_ptr<QWidget> root = filecrypt::build_main_window();
    filecrypt::show_main_window(root.get());
    // The first frame needs neither of these, which take some milliseconds:
    // the cryptographic library, of which the window may use anything the
    // core does, is set up whole (and checked) before the first action can
    // start; the icon takes a search through the icon themes and the decoding
    // of an image.
    filecrypt::after_first_frame(root.get(), [] {
        if (const std::string_view problem = filecrypt::prepare_crypto(filecrypt::needs_everything); !problem.empty()) {
            refuse(problem);
            return false;
        }
        QApplication::setWindowIcon(
            QIcon::fromTheme(QStringLiteral("rsa-file-crypt"), QIcon(QStringLiteral(":/icons/rsa-file-crypt.png"))));
        return true;
    });
    return QApplication::exec();
}
