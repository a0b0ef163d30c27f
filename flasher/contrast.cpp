// The captions' colour rules; see contrast.h.
#include "contrast.h"

#include <algorithm>
#include <cmath>
#include <vector>

double luminance(const QColor& colour) {
  const auto linear = [](float v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
         0.0722 * linear(colour.blueF());
}

double contrast(double a, double b) {
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor caption_colour(double darkest, double lightest) {
  const QColor light(235, 241, 246);
  const QColor dark(22, 26, 31);
  if (contrast(1, lightest) >= contrast(0, darkest))
    return contrast(luminance(light), lightest) >= least_caption_contrast ? light
                                                                          : QColor(Qt::white);
  return contrast(luminance(dark), darkest) >= least_caption_contrast ? dark : QColor(Qt::black);
}

QColor row_colour(const QImage& image, int y) {
  std::vector<int> channels[3];
  for (int x = 0; x < image.width(); ++x) {
    const QRgb pixel = image.pixel(x, y);
    channels[0].push_back(qRed(pixel));
    channels[1].push_back(qGreen(pixel));
    channels[2].push_back(qBlue(pixel));
  }
  int median[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    auto middle = channels[i].begin() + static_cast<std::ptrdiff_t>(channels[i].size() / 2);
    std::nth_element(channels[i].begin(), middle, channels[i].end());
    median[i] = *middle;
  }
  return QColor(median[0], median[1], median[2]);
}
