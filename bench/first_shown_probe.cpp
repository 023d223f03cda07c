// Preloaded (LD_PRELOAD) into a Qt Widgets program by bench/window.py, so
// that the program itself needs no switch for being measured. Once the
// program's window is first on screen -- its window exposed, every push
// button in it painted, and that frame handed to the window system (on X,
// taken in by the server) -- it writes "<CLOCK_MONOTONIC in ns> <processor
// time so far in ns>\n" to the descriptor that FIRST_SHOWN_FD names, and
// ends the process at once, so that neither the tear-down nor anything the
// program puts off until after its first frame is counted. Without
// FIRST_SHOWN_FD it does nothing.
#include <dlfcn.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QBackingStore>
#include <QEvent>
#include <QGuiApplication>
#include <QPushButton>
#include <QSet>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <cstdlib>

namespace {

int report_fd = -1;

long long nanoseconds(const timeval& t) { return t.tv_sec * 1000000000LL + t.tv_usec * 1000LL; }

// Once the server has answered a request, it has taken in every request
// before it: the frame among them. libxcb is there when the program runs on
// X (its platform plugin loaded it), so it is looked up, not linked.
void wait_for_x_server() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // The offscreen platform answers too, with no connection.
    if (x11 == nullptr || x11->connection() == nullptr) return;
    struct cookie {
        unsigned int sequence;
    };
    using flush_function = int (*)(void*);
    using request_function = cookie (*)(void*);
    using reply_function = void* (*)(void*, cookie, void**);
    auto flush = reinterpret_cast<flush_function>(::dlsym(RTLD_DEFAULT, "xcb_flush"));
    auto request = reinterpret_cast<request_function>(::dlsym(RTLD_DEFAULT, "xcb_get_input_focus"));
    auto reply = reinterpret_cast<reply_function>(::dlsym(RTLD_DEFAULT, "xcb_get_input_focus_reply"));
    if (flush == nullptr || request == nullptr || reply == nullptr) return;
    flush(x11->connection());
    std::free(reply(x11->connection(), request(x11->connection()), nullptr));
}

[[noreturn]] void report_and_end() {
    wait_for_x_server();
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%lld %lld\n", now.tv_sec * 1000000000LL + now.tv_nsec,
                                     nanoseconds(usage.ru_utime) + nanoseconds(usage.ru_stime));
    (void)!::write(report_fd, line, static_cast<size_t>(length));
    ::_exit(0);
}

// The buttons painted so far, from every paint event the program delivers.
class paint_watcher : public QObject {
  public:
    using QObject::QObject;

    bool shown(QWindow* window) const {
        if (window == nullptr || !window->isExposed()) return false;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->windowHandle() != window) continue;
            const QList<QPushButton*> buttons = widget->findChildren<QPushButton*>();
            if (buttons.isEmpty()) return false;
            for (QPushButton* button : buttons) {
                if (button->isVisible() && !painted_.contains(button)) return false;
            }
            return true;
        }
        return false;
    }

  protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            if (auto* button = qobject_cast<QPushButton*>(object)) painted_.insert(button);
        }
        return false;
    }

  private:
    QSet<QPushButton*> painted_;
};

paint_watcher* watcher = nullptr;

void watch() {
    watcher = new paint_watcher(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(watcher);
}

[[gnu::constructor]] void install() {
    const char* fd = std::getenv("FIRST_SHOWN_FD");
    if (fd == nullptr || *fd == '\0') return;
    report_fd = std::atoi(fd);
    qAddPreRoutine(watch);
}

}  // namespace

// Qt Widgets hands each frame to the window system through this, a call
// into another library, which a preloaded definition takes over. The frame
// is seen here, before anything the program does after it.
void QBackingStore::flush(const QRegion& region, QWindow* window, const QPoint& offset) {
    using flush_function = void (*)(QBackingStore*, const QRegion&, QWindow*, const QPoint&);
    static const auto real =
        reinterpret_cast<flush_function>(::dlsym(RTLD_NEXT, "_ZN13QBackingStore5flushERK7QRegionP7QWindowRK6QPoint"));
    real(this, region, window, offset);
    if (watcher != nullptr && watcher->shown(window != nullptr ? window : this->window())) report_and_end();
}
