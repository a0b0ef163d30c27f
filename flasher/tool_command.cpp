// The flashing tool's argument vector.
#include "tool_command.h"

QStringList build_command(const QString& port_name, const BoardInfo& board,
                          const QString& firmware_path, const QString& tool) {
  return {tool,
          QStringLiteral("--port"),
          port_name,
          QStringLiteral("--baud"),
          QStringLiteral("115200"),
          QStringLiteral("--chip"),
          board.chip,
          QStringLiteral("write_flash"),
          QStringLiteral("--flash_size"),
          board.flash_size,
          QStringLiteral("--flash_mode"),
          board.flash_mode,
          QStringLiteral("--flash_freq"),
          board.flash_freq,
          QStringLiteral("0x00000"),
          firmware_path};
}
