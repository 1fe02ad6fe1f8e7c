// qvBox's defaults and its drawing, read back as pixels.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QPainter>
#include <bit>
#include <cmath>
#include <cstdint>

#include "QtTestSupport.h"
#include "qvBox.h"

namespace {

// Red and green are 0 and blue is 128, so white laid over it at 0.7 gives unequal channels (179,
// 179, 217) and a missing background shows up in blue.
const QColor kBackground(0, 0, 128);

// A box in a parent whose background is kBackground; destroyed with it.
struct Scene {
  // Members are built in declaration order: the application must exist before `parent`, because Qt
  // needs a QApplication before any widget.
  QApplication& app = tw::test::application();
  QWidget parent;
  qvBox* box = new qvBox;
  Scene() {
    parent.resize(200, 150);
    parent.setAutoFillBackground(true);
    QPalette palette = parent.palette();
    palette.setColor(QPalette::Window, kBackground);
    parent.setPalette(palette);
    box->initWithFrame(NSMakeRect(0, 0, 200, 150));
    box->widget()->setParent(&parent);
    box->widget()->setGeometry(0, 0, 200, 150);
  }
  // A destructor's body runs before the members are destroyed, so the box gives up this reference
  // while the parent widget still exists.
  ~Scene() { box->release(); }
  // A pixel well inside the frame.
  QColor inside() { return parent.grab().toImage().pixelColor(100, 90); }
};

// The same pixel of a plain framed box over an opaque background `under`: what
// the box's ordinary drawing makes of the colour beneath it.
QColor reference(const QColor& under) {
  // Making a widget here relies on the application object that the calling test's Scene has
  // already set up.
  QWidget parent;
  parent.resize(200, 150);
  parent.setAutoFillBackground(true);
  QPalette palette = parent.palette();
  palette.setColor(QPalette::Window, under);
  parent.setPalette(palette);
  auto* plain = new QGroupBox(&parent);
  plain->setGeometry(0, 0, 200, 150);
  return parent.grab().toImage().pixelColor(100, 90);
}

// Source-over blending of one channel, with alpha first rounded to a step of 1/255 as an 8-bit
// colour holds it. For alpha 0.7, 178.5 rounds to 179, so 255 over 128 gives 179 + 38.15, that is
// 217.
int blend(int over, int under, double alpha) {
  const double a = std::round(alpha * 255) / 255.0;
  return static_cast<int>(std::lround(over * a + under * (1 - a)));
}

// `actual` is the box's drawing over the colour (r, g, b).
void expectNear(const QColor& actual, int r, int g, int b) {
  // The expected colour goes through a plain group box too, so whatever the style paints inside
  // the frame affects both sides alike. One step of difference per channel allows for rounding.
  const QColor expected = reference(QColor(r, g, b));
  EXPECT_NEAR(actual.red(), expected.red(), 1);
  EXPECT_NEAR(actual.green(), expected.green(), 1);
  EXPECT_NEAR(actual.blue(), expected.blue(), 1);
}

TEST(qvBox, ANewBoxIsWhiteAtSevenTenths) {
  tw::test::application();
  qvBox* box = new qvBox;
  EXPECT_EQ(box->backgroundColor(), nullptr);
  ASSERT_EQ(box->initWithFrame(NSMakeRect(0, 0, 50, 40)), box);
  // Comparing the bits demands exactly the float nearest 0.7, where a tolerance would let a
  // neighbouring value pass.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(box->opacity()), 0x3F333333u);
  EXPECT_EQ(box->backgroundColor(), NSColor::whiteColor());
  EXPECT_EQ(box->bounds(), NSMakeRect(0, 0, 50, 40));
  box->release();
}

TEST(qvBox, LoadingFromAnInterfaceFileSetsTheDefaultsOverWhatWasSet) {
  Scene scene;
  CFRef<NSColor*> red = NSColor::colorWithCalibratedRed(1, 0, 0, 1);
  scene.box->setBackgroundColor(red.get());
  scene.box->setOpacity(0.25f);
  scene.box->awakeFromNib();
  EXPECT_EQ(std::bit_cast<std::uint32_t>(scene.box->opacity()), 0x3F333333u);
  EXPECT_EQ(scene.box->backgroundColor(), NSColor::whiteColor());
  // One reference is left, the one `red` holds; a count of 2 would mean the box replaced the
  // colour without releasing it.
  EXPECT_EQ(red->retainCount(), 1) << "the box gave up the colour it held";
}

TEST(qvBox, PaintsItsColourAtItsOpacityOverWhatLiesBeneath) {
  const struct {
    float opacity;
    int r, g, b;
  } cases[] = {
      {0.7f, blend(255, 0, 0.7), blend(255, 0, 0.7), blend(255, 128, 0.7)},
      {0.0f, 0, 0, 128},
      {1.0f, 255, 255, 255},
  };
  // Each opacity gets a new scene, whose box still has its default white. At 0 the background must
  // come through unchanged, at 1 it must be hidden.
  for (const auto& c : cases) {
    Scene scene;
    scene.box->setOpacity(c.opacity);
    SCOPED_TRACE(c.opacity);
    expectNear(scene.inside(), c.r, c.g, c.b);
  }
  Scene red;
  CFRef<NSColor*> color = NSColor::colorWithCalibratedRed(1, 0, 0, 1);
  red.box->setBackgroundColor(color.get());
  red.box->setOpacity(0.5f);
  expectNear(red.inside(), blend(255, 0, 0.5), 0, blend(0, 128, 0.5));
}

TEST(qvBox, APartialRedrawStillFillsTheWholeBoundsThenDrawsTheFrame) {
  Scene scene;
  QImage image(200, 150, QImage::Format_ARGB32_Premultiplied);
  image.fill(kBackground);
  {
    QPainter painter(&image);
    // drawRect receives only a rectangle, so the painter reaches it through this scope. Declared
    // after the painter, the scope also ends before it.
    tw::appkit::DrawingScope scope(painter);
    // Only a 10 by 10 corner is asked for, yet the comparison below covers all 200 by 150 pixels.
    scene.box->drawRect(NSMakeRect(0, 0, 10, 10));
  }
  const QColor filled(blend(255, 0, 0.7), blend(255, 0, 0.7), blend(255, 128, 0.7));
  // The same as the ordinary drawing over the whole bounds pre-filled by hand.
  QImage expected(200, 150, QImage::Format_ARGB32_Premultiplied);
  expected.fill(filled);
  {
    Scene plain;
    // At opacity 0 the box adds no colour of its own, so only its ordinary drawing lands on the
    // fill made by hand.
    plain.box->setOpacity(0.0f);
    QPainter painter(&expected);
    tw::appkit::DrawingScope scope(painter);
    plain.box->drawRect(NSMakeRect(0, 0, 200, 150));
  }
  int far = 0;
  for (int y = 0; y < 150; ++y) {
    for (int x = 0; x < 200; ++x) {
      const QColor a = image.pixelColor(x, y);
      const QColor b = expected.pixelColor(x, y);
      far += std::abs(a.red() - b.red()) > 1 || std::abs(a.green() - b.green()) > 1 || std::abs(a.blue() - b.blue()) > 1;
    }
  }
  EXPECT_EQ(far, 0) << "pixels away from the whole-bounds fill";

  // The frame lies over the fill: some pixels differ from a fill alone.
  QImage fillOnly(200, 150, QImage::Format_ARGB32_Premultiplied);
  fillOnly.fill(kBackground);
  {
    QPainter painter(&fillOnly);
    // 179 is 0.7 * 255 = 178.5 rounded up, the same alpha that `blend` uses.
    painter.fillRect(QRect(0, 0, 200, 150), QColor(255, 255, 255, 179));
  }
  int differing = 0;
  for (int y = 0; y < 150; ++y) {
    for (int x = 0; x < 200; ++x) differing += image.pixel(x, y) != fillOnly.pixel(x, y);
  }
  EXPECT_GT(differing, 100) << "the box's own drawing is missing";
}

TEST(qvBox, SettingTheColourItHoldsKeepsItValid) {
  Scene scene;
  NSColor* color = NSColor::colorWithCalibratedRed(0, 1, 0, 1).release();
  scene.box->setBackgroundColor(color);
  // The CFRef's `release()` above handed its reference to the raw pointer, and this call drops it.
  // Setting the same colour again would then destroy it if the setter released the old value
  // before retaining the new one.
  color->release();  // now only the box holds it
  scene.box->setBackgroundColor(color);
  EXPECT_EQ(scene.box->backgroundColor(), color);
  EXPECT_EQ(color->retainCount(), 1);
  scene.box->setOpacity(1.0f);
  expectNear(scene.inside(), 0, 255, 0);
}

}  // namespace
