// The notice at the end of a run; see end_notice.h.
#include "end_notice.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>

namespace {

// Gives the notice the role of a notification: without it, Qt describes it as a filler, which a
// screen reader passes over.
QAccessibleInterface* end_notice_accessible(const QString& class_name, QObject* object) {
  if (class_name == QLatin1String("EndNotice") && object->isWidgetType())
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Notification);
  return nullptr;
}

} // namespace

EndNotice::EndNotice(QWidget* window) : QWidget(window), words_(new QLabel(this)) {
  // The tool's own words may hold a "<", which would otherwise be taken for markup.
  words_->setTextFormat(Qt::PlainText);
  // Qt keeps one of each factory, and drops them all with the application: installed with each
  // notice, it is there for every one.
  QAccessible::installFactory(end_notice_accessible);
  setFocusPolicy(Qt::NoFocus);
  // No size and no place in a layout: nothing of it is ever on view.
  setFixedSize(0, 0);
  hide();
}

void EndNotice::present(const QString& lines) {
  hide();
  if (lines.size() <= longest) {
    words_->setText(lines);
  } else {
    qsizetype cut = longest - 1;
    if (lines.at(cut - 1).isHighSurrogate())
      --cut;
    words_->setText(lines.first(cut) + QChar(0x2026));
  }
  show();
}
