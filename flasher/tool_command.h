// The flashing tool's command line, built from the board's catalogue entry. No I/O here.
#pragma once

#include "catalogue.h"

#include <QString>
#include <QStringList>

// The flashing tool's argument vector, the program name first: `tool`, the name it was found by.
QStringList build_command(const QString& port_name, const BoardInfo& board,
                          const QString& firmware_path,
                          const QString& tool = QStringLiteral("esptool.py"));
