// The colour rules of the captions that lie over the picture: luminance and contrast as the
// WCAG define them, the colour a caption takes against what lies behind it, and the colour of a
// row of the picture, which is continued around a picture smaller than the window. Pure
// functions of colours and pixels; PictureArea (picture.h) reads them from its picture.
#pragma once

#include <QColor>
#include <QImage>

// Relative luminance as the WCAG define it: 0 for black, 1 for white.
double luminance(const QColor& colour);

// The WCAG's contrast ratio of two luminances: 1 for equal ones, 21 for black on white.
double contrast(double a, double b);

// The least contrast the WCAG allow for text of a caption's size.
constexpr double least_caption_contrast = 4.5;

// The colour of a caption over what has, at its darkest and lightest, these luminances: light
// on what is dark and dark on what is light, whichever stands out more; a tint where that
// reaches the least contrast, else pure white or black, one of which reaches it on any single
// colour.
QColor caption_colour(double darkest, double lightest);

// The colour of row `y` of `image`: each channel's median, so that a few pixels of a line or a
// dot drawn across the row do not tint it.
QColor row_colour(const QImage& image, int y);
