// What a screen reader presents by itself when a run ends: the run's last lines, in a
// notification that takes no room on screen and never takes the keyboard focus.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;

// Screen readers present a notification as it is shown, with the words on the label inside it,
// which also go to a braille display and to the reader's list of notifications. A change of
// words alone, lines added to the output area, and an alert event all go unheard, and Qt 6.4 has
// no announcement event. The notice is shown anew with each run's lines, the same or not.
class EndNotice final : public QWidget {
  // The accessibility factory knows the notice by the class name that this gives it.
  Q_OBJECT

public:
  // A child of `window`, outside its layout.
  explicit EndNotice(QWidget* window);

  // Hides the notice, gives it `lines` and shows it again. Presented last, after whatever the
  // window does at the end of a run, as a screen reader cuts off what it is saying for the next
  // thing that happens. Past `longest` characters the words are cut, with an ellipsis: a label
  // takes seconds to lay out a line of megabytes, and nobody listens to one.
  void present(const QString& lines);

  static constexpr qsizetype longest = 4096;

private:
  QLabel* words_;
};
