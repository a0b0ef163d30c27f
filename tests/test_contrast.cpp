// The captions' colour rules without a window: luminance and contrast against the WCAG's own
// figures, the colour a caption takes, and the colour of a row of the picture.
#include "contrast.h"

#include <QColor>
#include <QImage>
#include <QList>
#include <QTest>

class TestContrast : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void luminance_data();
  void luminance();
  void contrast_data();
  void contrast();
  void caption_colour_data();
  void caption_colour();
  void caption_reads_on_any_single_colour();
  void row_colour_data();
  void row_colour();
};

void TestContrast::luminance_data() {
  QTest::addColumn<QColor>("colour");
  QTest::addColumn<double>("expected");
  QTest::newRow("black is 0") << QColor(0, 0, 0) << 0.0;
  QTest::newRow("white is 1") << QColor(255, 255, 255) << 1.0;
  // The channels are linearised first: half the code value is far less than half the light.
  QTest::newRow("mid grey is a fifth of white") << QColor(128, 128, 128) << 0.2158605;
  QTest::newRow("a near black lies on the straight part of the curve")
      << QColor(10, 10, 10) << 0.0030353;
  QTest::newRow("red weighs little") << QColor(255, 0, 0) << 0.2126;
  QTest::newRow("green weighs most") << QColor(0, 255, 0) << 0.7152;
  QTest::newRow("blue weighs least") << QColor(0, 0, 255) << 0.0722;
}

void TestContrast::luminance() {
  QFETCH(QColor, colour);
  QFETCH(double, expected);
  const double got = ::luminance(colour);
  QVERIFY2(qAbs(got - expected) < 1e-6, qPrintable(QString::number(got, 'g', 8)));
}

void TestContrast::contrast_data() {
  QTest::addColumn<QColor>("a");
  QTest::addColumn<QColor>("b");
  QTest::addColumn<double>("expected");
  QTest::newRow("black on white is 21") << QColor(Qt::black) << QColor(Qt::white) << 21.0;
  QTest::newRow("white on black is the same") << QColor(Qt::white) << QColor(Qt::black) << 21.0;
  QTest::newRow("a colour on itself is 1") << QColor(90, 140, 20) << QColor(90, 140, 20) << 1.0;
  // The lightest grey that may stand on white as a caption, and the next one up, which may not.
  QTest::newRow("grey 118 on white just reaches 4.5")
      << QColor(118, 118, 118) << QColor(Qt::white) << 4.5422250;
  QTest::newRow("grey 119 on white falls short")
      << QColor(119, 119, 119) << QColor(Qt::white) << 4.4780895;
}

void TestContrast::contrast() {
  QFETCH(QColor, a);
  QFETCH(QColor, b);
  QFETCH(double, expected);
  const double got = ::contrast(::luminance(a), ::luminance(b));
  QVERIFY2(qAbs(got - expected) < 1e-5, qPrintable(QString::number(got, 'g', 8)));
}

void TestContrast::caption_colour_data() {
  QTest::addColumn<double>("darkest");
  QTest::addColumn<double>("lightest");
  QTest::addColumn<QColor>("expected");
  const QColor light_tint(235, 241, 246);
  const QColor dark_tint(22, 26, 31);
  QTest::newRow("on white, the dark tint") << 1.0 << 1.0 << dark_tint;
  QTest::newRow("on black, the light tint") << 0.0 << 0.0 << light_tint;
  QTest::newRow("on a dark colour, the light tint") << 0.1 << 0.1 << light_tint;
  QTest::newRow("on a light colour, the dark tint") << 0.3 << 0.3 << dark_tint;
  // Between the two tints' reach lies a band of greys on which only white or black will do.
  QTest::newRow("too light for the light tint: white") << 0.165 << 0.165 << QColor(Qt::white);
  QTest::newRow("too dark for the dark tint: black") << 0.2 << 0.2 << QColor(Qt::black);
  // What lies behind is taken whole: a light caption must stand out from the lightest of it, a
  // dark one from the darkest.
  QTest::newRow("a dark picture with darker spots: the light tint") << 0.0 << 0.1 << light_tint;
  QTest::newRow("a light picture with lighter spots: the dark tint") << 0.3 << 1.0 << dark_tint;
  QTest::newRow("dark and light at once: the side that stands out more, pure")
      << 0.1 << 0.9 << QColor(Qt::black);
}

void TestContrast::caption_colour() {
  QFETCH(double, darkest);
  QFETCH(double, lightest);
  QFETCH(QColor, expected);
  QCOMPARE(::caption_colour(darkest, lightest), expected);
}

// Whatever single colour lies behind a caption, the caption can be read on it.
void TestContrast::caption_reads_on_any_single_colour() {
  QList<QColor> behind;
  for (int v = 0; v < 256; ++v)
    behind << QColor(v, v, v) << QColor(v, 0, 0) << QColor(0, v, 0) << QColor(0, 0, v)
           << QColor(v, 255 - v, 128);
  for (const QColor& colour : behind) {
    const double l = ::luminance(colour);
    const double got = ::contrast(::luminance(::caption_colour(l, l)), l);
    QVERIFY2(got >= least_caption_contrast,
             qPrintable(QStringLiteral("%1: %2").arg(colour.name()).arg(got)));
  }
}

void TestContrast::row_colour_data() {
  QTest::addColumn<QList<QColor>>("row");
  QTest::addColumn<QColor>("expected");
  const QColor blue(10, 20, 200);
  QTest::newRow("a plain row is its colour") << QList<QColor>(7, blue) << blue;
  QTest::newRow("a line drawn across the row does not tint it")
      << QList<QColor>{blue, blue, blue, QColor(Qt::red), blue, blue, QColor(Qt::white), blue}
      << blue;
  QTest::newRow("each channel takes its own median")
      << QList<QColor>{QColor(10, 200, 30), QColor(20, 100, 10), QColor(30, 150, 20)}
      << QColor(20, 150, 20);
}

void TestContrast::row_colour() {
  QFETCH(QList<QColor>, row);
  QFETCH(QColor, expected);
  // The row asked for lies between two others of another colour.
  QImage image(static_cast<int>(row.size()), 3, QImage::Format_RGB32);
  image.fill(Qt::yellow);
  for (int x = 0; x < row.size(); ++x)
    image.setPixelColor(x, 1, row[x]);
  QCOMPARE(::row_colour(image, 1), expected);
}

QTEST_GUILESS_MAIN(TestContrast)
#include "test_contrast.moc"
