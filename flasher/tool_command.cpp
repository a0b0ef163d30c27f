// The flashing tool's argument vector.
#include "tool_command.h"

#include "image_check.h"

QStringList build_command(const QString& port_name, const BoardInfo& board,
                          const QString& firmware_path, const QString& tool) {
  // The image was checked as an ESP8266 image ("auto" among the names for one), so the tool is
  // told so, and refuses a board of another chip.
  const QString chip = is_esp8266(board.chip) ? QStringLiteral("esp8266") : board.chip;
  return {tool,
          QStringLiteral("--port"),
          port_name,
          QStringLiteral("--baud"),
          QStringLiteral("115200"),
          QStringLiteral("--chip"),
          chip,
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
