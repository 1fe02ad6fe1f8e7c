// Draws the Uninstaller's two images at build time: Image.png (done: a handset
// with a check mark) and Caution.tiff (a warning triangle).
// Usage: MakeUninstallerImages <Image.png> <Caution.tiff>
#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

constexpr int kSize = 128;

QImage blank() {
  QImage image(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

QImage doneImage() {
  QImage image = blank();
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // A green disc with a soft rim.
  QRadialGradient disc(QPointF(52, 44), 76);
  disc.setColorAt(0, QColor(0x7e, 0xd9, 0x6b));
  disc.setColorAt(1, QColor(0x2e, 0x8b, 0x3a));
  p.setPen(QPen(QColor(0x1f, 0x5e, 0x27), 3));
  p.setBrush(disc);
  p.drawEllipse(QRectF(6, 6, 116, 116));
  // A telephone handset lying across the disc.
  QPainterPath handset;
  handset.moveTo(30, 54);
  handset.cubicTo(30, 40, 98, 40, 98, 54);
  handset.lineTo(88, 64);
  handset.lineTo(76, 56);
  handset.cubicTo(70, 52, 58, 52, 52, 56);
  handset.lineTo(40, 64);
  handset.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 235));
  p.drawPath(handset);
  // The check mark below it.
  p.setPen(QPen(Qt::white, 11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  QPainterPath check;
  check.moveTo(42, 82);
  check.lineTo(58, 98);
  check.lineTo(88, 70);
  p.drawPath(check);
  return image;
}

QImage cautionImage() {
  QImage image = blank();
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath triangle;
  triangle.moveTo(64, 8);
  triangle.lineTo(122, 116);
  triangle.lineTo(6, 116);
  triangle.closeSubpath();
  QLinearGradient fill(0, 8, 0, 116);
  fill.setColorAt(0, QColor(0xff, 0xe0, 0x66));
  fill.setColorAt(1, QColor(0xf2, 0xa9, 0x00));
  p.setPen(QPen(QColor(0x8a, 0x5a, 0x00), 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(fill);
  p.drawPath(triangle);
  // The exclamation mark.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x3a, 0x2a, 0x00));
  QPainterPath bar;
  bar.moveTo(57, 38);
  bar.lineTo(71, 38);
  bar.lineTo(67, 84);
  bar.lineTo(61, 84);
  bar.closeSubpath();
  p.drawPath(bar);
  p.drawEllipse(QRectF(57, 92, 14, 14));
  return image;
}

bool save(const QImage& image, const char* path, const char* format) {
  QImageWriter writer(QString::fromLocal8Bit(path), format);
  if (!writer.write(image)) {
    std::fprintf(stderr, "MakeUninstallerImages: cannot write %s: %s\n", path,
                 writer.errorString().toLocal8Bit().constData());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <Image.png> <Caution.tiff>\n", argv[0]);
    return 2;
  }
  const bool ok = save(doneImage(), argv[1], "png") && save(cautionImage(), argv[2], "tiff");
  return ok ? 0 : 1;
}
