// What a screen reader is told of the window's editable lists; see captioned_list.h.
#include "captioned_list.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QLineEdit>

namespace {

// What a screen reader is told of a CaptionedList. Qt's own interface for an editable combo box
// names it, on Linux, by the text it holds and leaves the caption to a label relation: after
// typing "NodeMCU" the board list would be announced as "NodeMCU". This one keeps the caption as
// the name and gives the text as the value; while the list holds nothing, its placeholder is the
// description. The entries and the field one types in are its children, as in Qt's own.
class CaptionedListAccessible final : public QAccessibleWidget {
public:
  explicit CaptionedListAccessible(QComboBox* list)
      : QAccessibleWidget(list, QAccessible::ComboBox) {}

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value)
      return list()->currentText();
    const QString widget_text = QAccessibleWidget::text(kind);
    if (kind == QAccessible::Description && widget_text.isEmpty() && list()->lineEdit() != nullptr)
      return list()->lineEdit()->placeholderText();
    return widget_text;
  }

  int childCount() const override { return list()->lineEdit() != nullptr ? 2 : 1; }

  QAccessibleInterface* child(int index) const override {
    if (index == 0)
      return QAccessible::queryAccessibleInterface(list()->view());
    if (index == 1 && list()->lineEdit() != nullptr)
      return QAccessible::queryAccessibleInterface(list()->lineEdit());
    return nullptr;
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    if (child == nullptr || child->object() == nullptr)
      return -1;
    if (child->object() == list()->view())
      return 0;
    if (list()->lineEdit() != nullptr && child->object() == list()->lineEdit())
      return 1;
    return -1;
  }

  QStringList actionNames() const override {
    return QAccessibleWidget::actionNames() << showMenuAction() << pressAction();
  }

  void doAction(const QString& action) override {
    if (action != showMenuAction() && action != pressAction())
      return QAccessibleWidget::doAction(action);
    if (list()->view()->isVisible())
      list()->hidePopup();
    else
      list()->showPopup();
  }

private:
  QComboBox* list() const { return static_cast<QComboBox*>(widget()); }
};

QAccessibleInterface* captioned_list_accessible(const QString& class_name, QObject* object) {
  if (class_name == QLatin1String("QComboBox"))
    if (auto* list = dynamic_cast<CaptionedList*>(object))
      return new CaptionedListAccessible(list);
  return nullptr;
}

} // namespace

CaptionedList::CaptionedList(QWidget* parent) : QComboBox(parent) {
  // Qt keeps the first interface it makes for a widget for the widget's whole life, and while a
  // screen reader runs it makes one as soon as the list changes (its entries, its text). So the
  // factory is in place before anything is done to a list; were it installed later, the screen
  // reader would be given Qt's own interface, which names an editable list by its text.
  QAccessible::installFactory(captioned_list_accessible);
}
