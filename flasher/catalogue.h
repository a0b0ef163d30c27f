// The firmware catalogue as the run reads it: a board's entry found in the catalogue's bytes,
// and that entry read with the defaults of its optional members. No I/O here.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <optional>

// As many near spellings as advice can name and a user can read; a catalogue may hold any
// number of them.
constexpr qsizetype similar_names_kept = 3;

struct CatalogueLookup {
  std::optional<QJsonValue> entry = {}; // nothing: the board is missing or its entry is empty
  QString problem = {};                 // set when the catalogue itself is unusable
  // When there is no entry: the first names of the catalogue's boards (with an entry) that differ
  // from the one looked up only in case or in white space, at most similar_names_kept of them,
  // and how many more there are; and whether the very name is there with an empty entry.
  QStringList similar = {};
  qsizetype similar_left_out = 0;
  bool listed_without_firmware = false;
};

// Looks `board_name` up in a catalogue body, exactly as spelt.
CatalogueLookup find_board_entry(const QByteArray& body, const QString& board_name);

// A board entry read with the defaults for its optional members.
struct BoardInfo {
  QString url;
  QString flash_size = QStringLiteral("1MB");
  QString flash_mode = QStringLiteral("dio");
  QString flash_freq = QStringLiteral("40m");
  QString chip = QStringLiteral("esp8266");
  bool flash_size_given = false; // false: the entry gives none, and the default is taken
  QByteArray sha256;             // the image's SHA-256, from its 64 hexadecimal digits; empty: none
};

struct BoardEntryCheck {
  std::optional<BoardInfo> info;
  QString problem; // what is wrong with the entry when `info` is empty
};

BoardEntryCheck read_board_entry(const QJsonValue& entry, const QString& board_name);
