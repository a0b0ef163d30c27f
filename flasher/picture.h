// The window's background picture, shown at its own size in the middle of an area that always
// covers the whole window. Where the window is larger than the picture, the picture's edge is
// painted on around it; the captions that lie over the area each take a colour that can be read
// against what lies behind them. Both follow one rule for that edge, edge_colour().
#pragma once

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QList>
#include <QPixmap>
#include <optional>
#include <utility>

class PictureArea final : public QLabel {
public:
  // A null `picture` (none could be read) leaves the area empty, and the captions in the style's
  // own colour.
  PictureArea(const QPixmap& picture, QWidget* parent);

  // Keeps `caption` readable wherever it and the area move. The caption must lie over the area,
  // in the same window.
  void follow_caption(QLabel* caption);

  // Where the picture lies, in the area's own coordinates.
  QRect picture_rect() const;
  // The colour painted at row `y` beside or beyond the picture: level with it, a blend from the
  // colour of its top row to that of its bottom row; above and below, those two colours.
  QColor edge_colour(int y) const;

protected:
  void paintEvent(QPaintEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  const std::pair<QColor, QColor>& edges() const;
  // The darkest and the lightest luminance behind `area` (in the area's coordinates).
  std::pair<double, double> luminance_behind(const QRect& area) const;
  void colour_captions();

  // The picture's pixels, converted once: the captions' colours are read from them at every move.
  QImage pixels_;
  QSize picture_size_; // in the window's coordinates, which a high-density screen scales
  qreal pixel_ratio_;
  // The colours of the picture's top and bottom rows; found when first needed, as a window of
  // the picture's own size never needs them.
  mutable std::optional<std::pair<QColor, QColor>> edges_;
  QList<QLabel*> captions_;
};
