// Preloaded (LD_PRELOAD) into a Qt Widgets program by bench/window.py, so
// that the program itself needs no switch for being measured. Once the
// program's window is first on screen -- its window exposed, every push
// button in it painted, and that frame handed to the window system -- it
// writes "<CLOCK_MONOTONIC in ns> <processor time so far in ns>\n" to the
// descriptor that FIRST_SHOWN_FD names, and ends the process at once, so
// that no tear-down is counted. Without FIRST_SHOWN_FD it does nothing.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QPushButton>
#include <QSet>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <cstdlib>

namespace {

int report_fd = -1;

long long nanoseconds(const timeval& t) { return t.tv_sec * 1000000000LL + t.tv_usec * 1000LL; }

[[noreturn]] void report_and_end() {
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

class watcher : public QObject {
  public:
    using QObject::QObject;

  protected:
    // The paints of one frame and its flush run in one go, within the
    // delivery of one expose or update request; a queued call runs after
    // it, so after the frame has gone to the window system.
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() != QEvent::Paint || queued_) return false;
        auto* button = qobject_cast<QPushButton*>(object);
        if (button == nullptr) return false;
        painted_.insert(button);
        QWidget* window = button->window();
        if (window->windowHandle() == nullptr || !window->windowHandle()->isExposed()) return false;
        for (QPushButton* each : window->findChildren<QPushButton*>()) {
            if (each->isVisible() && !painted_.contains(each) && each != button) return false;
        }
        queued_ = true;
        QMetaObject::invokeMethod(
            this, [] { report_and_end(); }, Qt::QueuedConnection);
        return false;
    }

  private:
    QSet<QPushButton*> painted_;
    bool queued_ = false;
};

void watch() { QCoreApplication::instance()->installEventFilter(new watcher(QCoreApplication::instance())); }

[[gnu::constructor]] void install() {
    const char* fd = std::getenv("FIRST_SHOWN_FD");
    if (fd == nullptr || *fd == '\0') return;
    report_fd = std::atoi(fd);
    qAddPreRoutine(watch);
}

}  // namespace
