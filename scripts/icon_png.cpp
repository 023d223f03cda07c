// Draws the program's icon (ui/data/rsa-file-crypt.svg) as a PNG with
// QPainter, for the window icon built into the program: Qt reads SVG only
// through a module the program does not otherwise need. Rebuild by hand:
//   g++ -std=c++20 -fPIC scripts/icon_png.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/icon_png
//   QT_QPA_PLATFORM=offscreen /tmp/icon_png 256 ui/data/rsa-file-crypt.png
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const int size = argc > 1 ? std::atoi(argv[1]) : 256;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 128.0, size / 128.0);  // the SVG's 128-unit view box

    const QColor ink(0x55, 0x60, 0x6e), paper(0xf4, 0xf6, 0xf8), fold(0xdf, 0xe4, 0xea), blue(0x2d, 0x6c, 0xdf);
    QPen outline(ink, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    QPainterPath sheet;
    sheet.moveTo(24, 8), sheet.lineTo(80, 8), sheet.lineTo(104, 32), sheet.lineTo(104, 120), sheet.lineTo(24, 120);
    sheet.closeSubpath();
    p.setPen(outline), p.setBrush(paper), p.drawPath(sheet);
    QPainterPath corner;
    corner.moveTo(80, 8), corner.lineTo(80, 32), corner.lineTo(104, 32);
    p.setBrush(fold), p.drawPath(corner);

    QPainterPath shackle;  // M46 66V52a18 18 0 0 1 36 0v14
    shackle.moveTo(46, 66), shackle.lineTo(46, 52);
    shackle.arcTo(46, 34, 36, 36, 180, -180);
    shackle.lineTo(82, 66);
    p.setPen(QPen(blue, 9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin)), p.setBrush(Qt::NoBrush), p.drawPath(shackle);
    p.setPen(Qt::NoPen), p.setBrush(blue), p.drawRoundedRect(QRectF(36, 64, 56, 44), 8, 8);
    p.setBrush(paper), p.drawEllipse(QPointF(64, 82), 7, 7);
    QPainterPath keyhole;
    keyhole.moveTo(61, 84), keyhole.lineTo(67, 84), keyhole.lineTo(69, 98), keyhole.lineTo(59, 98);
    keyhole.closeSubpath();
    p.drawPath(keyhole);
    p.end();
    return image.save(argc > 2 ? argv[2] : "rsa-file-crypt.png") ? 0 : 1;
}
