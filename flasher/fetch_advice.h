// What the program says while it fetches the catalogue and the image, before the flashing tool
// starts: a line for each step, a line when a transfer has waited a while, the image check's
// verdict, and one line of advice after a failure, chosen from codes (libcurl's, the
// certificate check's, the HTTP status, the content type), never from a library's wording.
// No I/O here: the clock is handed in.
#pragma once

#include "http_client.h"
#include "image_check.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

// The lines of the steps, each naming the host of its address.
QString catalogue_fetch_line(const QString& url);
QString image_download_line(const QString& url);
// When the image's reply announces its length.
QString image_length_line(qint64 bytes);
// When a transfer has received nothing for a while: what it waits for, and how long it still
// waits before it gives up.
QString quiet_line(const QuietSpell& spell);
// The image check's verdict on an image it let through.
QString image_verdict_line(qint64 bytes, const ImageTarget& target);

// What failed before the tool, as far as the advice cares.
struct EarlyFailure {
  enum class Step {
    catalogue, // fetching the catalogue, or reading it
    board,     // looking the board up in it
    entry,     // reading the board's entry
    image,     // downloading the image, keeping it, or checking it
  };
  Step step = Step::catalogue;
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
  bool listed_without_firmware = false;
  // The image came but is no image for the board: too large, or refused by the check.
  bool image_refused = false;
  // The image could not be kept on this computer (its file's reason is in the box).
  bool image_not_kept = false;
};

// The earliest date that the computer's clock can rightly read: the day this release was made.
QDate earliest_plausible_date();

// The line of advice after `failure`, or nothing. `clock` is what the computer's clock reads.
QString early_advice(const EarlyFailure& failure, const QDateTime& clock);
