// The window's editable lists, which their captions name for a screen reader too, and the
// interface through which a screen reader reads them.
#pragma once

#include <QComboBox>

// An editable list that its caption names, for a screen reader too (see
// CaptionedListAccessible in captioned_list.cpp).
class CaptionedList final : public QComboBox {
public:
  explicit CaptionedList(QWidget* parent = nullptr);
};
