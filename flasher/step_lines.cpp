// The lines of the steps before the tool.
#include "step_lines.h"

#include "digit_grouping.h"
#include "outside_text.h"

#include <QUrl>

namespace {

// Exactly one takes the singular; any other count, 0 included, is digit-grouped with "bytes".
QString bytes(qint64 count) {
  return count == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(grouped(count));
}

} // namespace

// QUrl gives an empty host for an address without one or one it cannot parse, so such an address
// is named "the server".
QString host_named(const QString& url) {
  const QString host = QUrl(url).host();
  return host.isEmpty() ? QStringLiteral("the server") : host;
}

QString catalogue_fetch_line(const QString& url) {
  return QStringLiteral("Fetching the catalogue from %1 ...").arg(host_named(url));
}

QString image_download_line(const QString& url) {
  return QStringLiteral("Downloading the image from %1 ...").arg(host_named(url));
}

QString image_length_line(qint64 length) {
  return QStringLiteral("Receiving %1 ...").arg(bytes(length));
}

// The wait still left is the limit less the quiet time so far: a limit of 30 s after 10 s of quiet
// leaves 20 s.
QString quiet_line(const QuietSpell& spell) {
  const QString left = in_seconds(spell.limit - spell.quiet_for);
  if (spell.connecting)
    return QStringLiteral("No connection to %1 after %2; waiting up to %3 more.")
        .arg(spell.host, in_seconds(spell.quiet_for), left);
  return QStringLiteral("Nothing received from %1 for %2; waiting up to %3 more.")
      .arg(spell.host, in_seconds(spell.quiet_for), left);
}

// The checks run in order: a chip other than the ESP8266 first, then a flash size with no known
// byte count, then the fit.
QString image_verdict_line(qint64 size, const ImageTarget& target) {
  if (!is_esp8266(target.chip))
    return QStringLiteral("Image checked: %1, not a web page; an image for %2 is not checked "
                          "further.")
        .arg(bytes(size), outside_text(target.chip));
  // A flash size name that flash_size_bytes gives 0 for sets no limit, so the verdict quotes the
  // name instead of a fit.
  if (flash_size_bytes(target.flash_size) == 0)
    return QStringLiteral("Image checked: %1, an ESP8266 image; the flash size \"%2\" sets no "
                          "limit.")
        .arg(bytes(size), outside_text(target.flash_size));
  return QStringLiteral("Image checked: %1, an ESP8266 image, fits the %2 flash.")
      .arg(bytes(size), target.flash_size);
}
