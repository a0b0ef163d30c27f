// The floor for the program's start-up: a bare Qt Widgets window with the same widgets, the
// same picture and the same title, linked against the same libraries, and nothing else but the
// one thing the program must do before its window: list the serial ports, which asks udev about
// every tty device.
#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QVBoxLayout>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget root;
  root.setWindowTitle(QStringLiteral("Velkor ESP8266 Firmware Flasher Tool"));
  root.resize(400, 400);
  auto* grid = new QGridLayout(&root);
  grid->setContentsMargins(0, 0, 0, 0);
  const QPixmap background(QStringLiteral("background.png"));
  auto* picture = new QLabel(&root);
  picture->setPixmap(background);
  picture->setAlignment(Qt::AlignCenter);
  picture->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  grid->addWidget(picture, 0, 0);

  auto* area = new QWidget(&root);
  auto* stack = new QVBoxLayout(area);
  stack->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(area, 0, 0);
  const auto dropdown = [area](const QStringList& entries) {
    auto* box = new QComboBox(area);
    box->setEditable(true);
    box->setMinimumContentsLength(24);
    box->addItems(entries);
    box->setCurrentIndex(-1);
    return box;
  };
  stack->addWidget(new QLabel(QStringLiteral("Select Board:"), area), 0, Qt::AlignHCenter);
  stack->addWidget(
      dropdown({QStringLiteral("ESP8266-01"), QStringLiteral("ESP8266-12E"),
                QStringLiteral("NodeMCU"), QStringLiteral("Wemos D1 Mini"),
                QStringLiteral("Wemos Mini"), QStringLiteral("Wemos D1"),
                QStringLiteral("Wemos D1 R2"), QStringLiteral("Velkor Core Kit"),
                QStringLiteral("Velkor Pill Minder"), QStringLiteral("Velkor Lookout")}),
      0, Qt::AlignHCenter);
  stack->addWidget(new QLabel(QStringLiteral("Select Serial Port:"), area), 0, Qt::AlignHCenter);
  QStringList ports;
  for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
    if (info.portName().contains(QLatin1String("ttyUSB")) ||
        info.portName().contains(QLatin1String("ttyACM")))
      ports.append(info.systemLocation());
  stack->addWidget(dropdown(ports), 0, Qt::AlignHCenter);
  stack->addWidget(new QPushButton(QStringLiteral("Flash Firmware"), area), 0, Qt::AlignHCenter);
  auto* progress = new QProgressBar(area);
  progress->setFixedWidth(320);
  stack->addWidget(progress, 0, Qt::AlignHCenter);
  progress->hide();
  auto* output = new QPlainTextEdit(area);
  output->setReadOnly(true);
  stack->addWidget(output, 0, Qt::AlignHCenter);
  output->hide();
  stack->addStretch(1);
  root.show();
  return QApplication::exec();
}
