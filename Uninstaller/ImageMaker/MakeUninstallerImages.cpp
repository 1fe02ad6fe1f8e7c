// Draws the Uninstaller's images at build time: Image.png (done: a handset with a
// check mark), Caution.tiff (a warning triangle) and the desktop entry's icon (a
// handset on a red disc with a minus sign: removal).
// Usage: MakeUninstallerImages <Image.png> <Caution.tiff> <icon.png>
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

// A disc with a soft rim and a telephone handset lying across it; the mark goes below.
void drawHandsetDisc(QPainter& p, QColor light, QColor dark, QColor rim) {
  QRadialGradient disc(QPointF(52, 44), 76);
  disc.setColorAt(0, light);
  disc.setColorAt(1, dark);
  p.setPen(QPen(rim, 3));
  p.setBrush(disc);
  p.drawEllipse(QRectF(6, 6, 116, 116));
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
}

QImage doneImage() {
  QImage image = blank();
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  drawHandsetDisc(p, QColor(0x7e, 0xd9, 0x6b), QColor(0x2e, 0x8b, 0x3a), QColor(0x1f, 0x5e, 0x27));
  // The check mark below the handset.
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

QImage iconImage() {
  QImage image = blank();
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  drawHandsetDisc(p, QColor(0xf2, 0x7a, 0x6b), QColor(0xb3, 0x26, 0x1e), QColor(0x7a, 0x15, 0x10));
  p.setPen(QPen(Qt::white, 12, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(40, 86), QPointF(88, 86));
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
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <Image.png> <Caution.tiff> <icon.png>\n", argv[0]);
    return 2;
  }
  const bool ok = save(doneImage(), argv[1], "png") && save(cautionImage(), argv[2], "tiff") &&
                  save(iconImage(), argv[3], "png");
  return ok ? 0 : 1;
}
