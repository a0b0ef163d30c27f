// The background picture's area; see picture.h.
#include "picture.h"

#include "contrast.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <algorithm>

PictureArea::PictureArea(const QPixmap& picture, QWidget* parent)
    : QLabel(parent), pixels_(picture.toImage()),
      picture_size_(picture.deviceIndependentSize().toSize()),
      pixel_ratio_(picture.devicePixelRatio()) {
  setPixmap(picture);
  setAlignment(Qt::AlignCenter);
  // The area follows the window's size, whatever the picture's.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
}

void PictureArea::follow_caption(QLabel* caption) {
  // On the plain window the captions keep the style's own colour, which reads on it.
  if (pixels_.isNull())
    return;
  captions_.append(caption);
  caption->installEventFilter(this);
}

QRect PictureArea::picture_rect() const {
  return QStyle::alignedRect(layoutDirection(), Qt::AlignCenter, picture_size_, rect());
}

const std::pair<QColor, QColor>& PictureArea::edges() const {
  if (!edges_)
    edges_ = {row_colour(pixels_, 0), row_colour(pixels_, pixels_.height() - 1)};
  return *edges_;
}

QColor PictureArea::edge_colour(int y) const {
  const QRect picture = picture_rect();
  const auto& [top, bottom] = edges();
  const double t = picture.height() > 1
                       ? std::clamp(double(y - picture.top()) / (picture.height() - 1), 0.0, 1.0)
                       : 0.0;
  return QColor::fromRgbF(float(top.redF() + t * (bottom.redF() - top.redF())),
                          float(top.greenF() + t * (bottom.greenF() - top.greenF())),
                          float(top.blueF() + t * (bottom.blueF() - top.blueF())));
}

void PictureArea::paintEvent(QPaintEvent* event) {
  const QRegion around = pixels_.isNull() ? QRegion() : event->region() - picture_rect();
  if (!around.isEmpty()) {
    QPainter painter(this);
    painter.setClipRegion(around);
    // In edge_colour(), the very colours the captions are chosen against: row by row level with
    // the picture, and in one piece above it and below it, where the colour stays the same.
    const QRect picture = picture_rect();
    const QRect bounds = around.boundingRect();
    for (int y = bounds.top(); y <= bounds.bottom();) {
      const int last = y < picture.top()      ? std::min(picture.top() - 1, bounds.bottom())
                       : y > picture.bottom() ? bounds.bottom()
                                              : y;
      painter.fillRect(bounds.left(), y, bounds.width(), last - y + 1, edge_colour(y));
      y = last + 1;
    }
  }
  QLabel::paintEvent(event);
}

// The picture where it lies, over the window's own colour where the picture is translucent, and
// elsewhere the edge painted around it.
std::pair<double, double> PictureArea::luminance_behind(const QRect& area) const {
  const QRect picture = picture_rect();
  const QColor plain = window()->palette().color(window()->backgroundRole());
  double darkest = 1;
  double lightest = 0;
  const auto include = [&](const QColor& colour) {
    const double l = luminance(colour);
    darkest = std::min(darkest, l);
    lightest = std::max(lightest, l);
  };
  for (int y = area.top(); y <= area.bottom(); ++y) {
    const bool level = y >= picture.top() && y <= picture.bottom();
    if (!level || area.left() < picture.left() || area.right() > picture.right())
      include(edge_colour(y));
    if (!level)
      continue;
    for (int x = std::max(area.left(), picture.left());
         x <= std::min(area.right(), picture.right()); ++x) {
      const QPoint pixel =
          (QPointF(x - picture.left(), y - picture.top()) * pixel_ratio_).toPoint();
      if (!pixels_.valid(pixel))
        continue;
      const QColor colour = pixels_.pixelColor(pixel);
      const float a = colour.alphaF();
      include(a >= 1 ? colour
                     : QColor::fromRgbF(a * colour.redF() + (1 - a) * plain.redF(),
                                        a * colour.greenF() + (1 - a) * plain.greenF(),
                                        a * colour.blueF() + (1 - a) * plain.blueF()));
    }
  }
  return {darkest, lightest};
}

// Each caption in the colour that reads against what lies behind it where it is now, light or
// dark, as the user's own picture may be.
void PictureArea::colour_captions() {
  for (QLabel* caption : captions_) {
    const QPoint at = mapFrom(window(), caption->mapTo(window(), QPoint(0, 0)));
    const auto [darkest, lightest] = luminance_behind(QRect(at, caption->size()));
    const QColor colour = caption_colour(darkest, lightest);
    if (caption->palette().color(QPalette::WindowText) == colour)
      continue;
    QPalette palette = caption->palette();
    palette.setColor(QPalette::WindowText, colour);
    caption->setPalette(palette);
  }
}

void PictureArea::moveEvent(QMoveEvent* event) {
  colour_captions();
  QLabel::moveEvent(event);
}

void PictureArea::resizeEvent(QResizeEvent* event) {
  colour_captions();
  QLabel::resizeEvent(event);
}

bool PictureArea::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
    colour_captions();
  return QLabel::eventFilter(watched, event);
}
