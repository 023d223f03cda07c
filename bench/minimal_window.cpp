// The floor for the window's start: the least a Qt Widgets program does to
// show a window with the same three buttons in a layout. It runs its event
// loop like the program itself; bench/window.py ends both the same way, by
// first_shown_probe, once the window is on screen.
#include <QApplication>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget root;
    root.setWindowTitle(QStringLiteral("RSA Encryption Software"));
    root.resize(400, 300);
    auto* layout = new QVBoxLayout(&root);
    for (const QString& text :
         {QStringLiteral("Generate New Keys"), QStringLiteral("Encrypt"), QStringLiteral("Decrypt")}) {
        layout->addWidget(new QPushButton(text, &root), 0, Qt::AlignHCenter);
    }
    root.show();
    return QApplication::exec();
}
