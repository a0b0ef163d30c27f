// What the program advises after a failure before the flashing tool starts: one line, chosen
// from codes (libcurl's, the certificate check's, the HTTP status, the content type), never
// from a library's wording. No I/O here: the clock is handed in.
#pragma once

#include "http_client.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

// What failed before the tool, as far as the advice cares.
struct EarlyFailure {
  enum class Step {
    catalogue, // fetching the catalogue, or reading it
    board,     // looking the board up in it
    entry,     // reading the board's entry
    image,     // downloading the image, keeping it, or checking it
  };
  Step step = Step::catalogue;
  // The address first asked for: the catalogue's, or the image's as the entry gives it.
  QString requested = {};
  // The catalogue came from this address, before the image was asked for; empty before then.
  QString catalogue_came_from = {};
  // The build's catalogue address is a placeholder (see is_placeholder_address): nothing was
  // fetched.
  bool no_catalogue_address = false;
  // The failed transfer, when one failed; otherwise the one that came, for its address and its
  // content type.
  HttpResult transfer = {};
  // The catalogue came, but it is none: not JSON, not an object, or too large.
  bool catalogue_unusable = false;
  // Its body begins with "<" (after white space): a web page, whatever the server called it.
  bool body_is_markup = false;
  // The board as the user named it; the catalogue's names that differ from it only in case or
  // in white space; and whether the catalogue has the very name, with an empty entry.
  QString board = {};
  QStringList similar = {};
  qsizetype similar_left_out = 0; // names like them besides these
  bool listed_without_firmware = false;
  // The image came but is no image for the board: too large, or refused by the check.
  bool image_refused = false;
  // The image could not be kept on this computer (its file's reason is in the box).
  bool image_not_kept = false;
};

// Whether `url` lies under the reserved .example domain, as the catalogue address of a build
// from a clone does until the maker's is given: no such name is ever looked up.
bool is_placeholder_address(const QString& url);

// The earliest date that the computer's clock can rightly read: the day this release was made.
QDate earliest_plausible_date();

// The line of advice after `failure`, or nothing. `clock` is what the computer's clock reads.
QString early_advice(const EarlyFailure& failure, const QDateTime& clock);
