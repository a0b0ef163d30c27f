// The window's editable lists, which their captions name for a screen reader too, and the
// interface through which a screen reader reads them.
#pragma once

#include <QComboBox>

class QAccessibleInterface;

// An editable list that its caption names, for a screen reader too (see
// CaptionedListAccessible in captioned_list.cpp).
class CaptionedList final : public QComboBox {
public:
  using QComboBox::QComboBox;
};

// The accessibility factory that gives each CaptionedList its interface, for
// QAccessible::installFactory.
QAccessibleInterface* captioned_list_accessible(const QString& class_name, QObject* object);
