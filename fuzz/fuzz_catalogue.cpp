// Fuzzes the catalogue reader from the body's bytes to a board's entry or an error, then the
// entry's members and the tool's command line built from them. The first byte chooses the
// board name:
//   0x00-0x7f  the next (byte % 32) bytes, as UTF-8
//   0x80-0xfe  one of a few fixed names
//   0xff       the catalogue's first member name, whatever it is
// and the rest is the catalogue's body.
#include "catalogue.h"
#include "flash_run.h"
#include "fuzz_check.h"
#include "image_check.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

const QString fixed_names[] = {
    QStringLiteral("NodeMCU"),
    QStringLiteral("Wemos D1 Mini"),
    QStringLiteral("ESP8266-01"),
    QStringLiteral(""),
    QStringLiteral("a\"b\\c"),
    QStringLiteral("$(touch x); `id` 'q' *"),
    QStringLiteral("K\u00f6rper \u2603"),
    QStringLiteral("url"),
};

// With a space, which must not split the argument.
const QString firmware_path = QStringLiteral("image folder/firmware.bin");

// The members of that name; none or one. Found by going through them: Qt 6.8's own lookup
// (QJsonObject::value) reads past the end of the name it is given when that name begins a key
// held in UTF-16, and may take "chip\u0000" for "chip" (see flasher/catalogue.cpp).
QList<QJsonValue> members_named(const QJsonObject& object, QStringView name) {
  QList<QJsonValue> found;
  for (auto member = object.constBegin(); member != object.constEnd(); ++member)
    if (member.key() == name)
      found.append(member.value());
  return found;
}

// A member as the entry gives it, or its default when the entry has none.
QString member_or(const QJsonObject& entry, const char* name, const QString& fallback) {
  const QList<QJsonValue> values = members_named(entry, QString::fromLatin1(name));
  return values.isEmpty() ? fallback : values.first().toString();
}

void check_entry(const QJsonValue& entry, const QString& board_name) {
  const BoardEntryCheck check = read_board_entry(entry, board_name);
  require(check.info.has_value() == check.problem.isEmpty(), "an entry is usable or has a problem");
  if (!check.info) {
    require(check.problem.startsWith(
                QStringLiteral("The catalogue's entry for \"%1\" ").arg(board_name)) &&
                check.problem.endsWith(QLatin1Char('.')),
            "a problem names the board");
    return;
  }
  require(entry.isObject(), "only an object is a usable entry");
  const QJsonObject object = entry.toObject();
  const BoardInfo& info = *check.info;
  const BoardInfo defaults;
  require(member_or(object, "url", QString()) == info.url &&
              member_or(object, "flash_size", defaults.flash_size) == info.flash_size &&
              member_or(object, "flash_mode", defaults.flash_mode) == info.flash_mode &&
              member_or(object, "flash_freq", defaults.flash_freq) == info.flash_freq &&
              member_or(object, "chip", defaults.chip) == info.chip,
          "the members are the entry's texts or their defaults");
  const QList<QJsonValue> sums = members_named(object, u"sha256");
  require(sums.isEmpty() ? info.sha256.isEmpty()
                         : info.sha256.size() == 32 &&
                               info.sha256.toHex() == sums.first().toString().toLower().toLatin1(),
          "a sha256 is read from its 64 digits, or the entry is refused");

  // The board name stands in for a port name: any text must stay one argument, as it is.
  const QStringList command = build_command(board_name, info, firmware_path);
  require(command.size() == 16 && command[0] == QLatin1String("esptool.py") &&
              command[2] == board_name &&
              command[6] == (is_esp8266(info.chip) ? QStringLiteral("esp8266") : info.chip) &&
              command[9] == info.flash_size && command[11] == info.flash_mode &&
              command[13] == info.flash_freq && command[15] == firmware_path,
          "the command line holds each value as one argument in its place");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t name_length = 0;
  if (data[0] < 0x80)
    name_length = std::min<size_t>(data[0] % 32, size - 1);
  const QByteArray body(bytes + 1 + name_length, static_cast<qsizetype>(size - 1 - name_length));

  const QJsonDocument document = QJsonDocument::fromJson(body);
  QString board_name;
  if (data[0] < 0x80)
    board_name = QString::fromUtf8(bytes + 1, static_cast<qsizetype>(name_length));
  else if (data[0] < 0xff)
    board_name = fixed_names[(data[0] - 0x80) % std::size(fixed_names)];
  else if (!document.object().isEmpty())
    board_name = document.object().begin().key();

  const CatalogueLookup lookup = find_board_entry(body, board_name);
  const bool is_catalogue = document.isObject();
  require(lookup.problem.isEmpty() == is_catalogue, "only a JSON object is a catalogue");
  if (!lookup.entry)
    return 0;
  require(lookup.problem.isEmpty(), "an unusable catalogue yields no entry");
  const QList<QJsonValue> own = members_named(document.object(), board_name);
  require(own.size() == 1 && *lookup.entry == own.first(), "the entry is the board's own");
  require(!lookup.entry->isNull() && !lookup.entry->isUndefined(), "an entry is never nothing");
  check_entry(*lookup.entry, board_name);
  return 0;
}
