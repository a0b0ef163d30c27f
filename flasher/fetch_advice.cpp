// The lines of the steps before the tool, and the advice after their failures.
#include "fetch_advice.h"

#include "digit_grouping.h"
#include "proxy_choice.h"

#include <QLocale>
#include <QUrl>
#include <algorithm>

namespace {

// The verification's results that the advice tells apart: OpenSSL's X509_V_ERR_* codes, as
// libcurl's OpenSSL build reports them. A failure of libcurl's own check of the host name
// leaves 0 or 1 (7.88 gives 1); OpenSSL's own check of it gives 62.
constexpr long certificate_not_yet_valid = 9;
constexpr long certificate_has_expired = 10;
constexpr long host_check_results[] = {0, 1, 62};

QString host_of(const QString& url) {
  const QString host = QUrl(url).host();
  return host.isEmpty() ? QStringLiteral("the server") : host;
}

QString date_of(const QDateTime& clock) {
  return QLocale::c().toString(clock.date(), QStringLiteral("d MMMM yyyy"));
}

QString bytes(qint64 count) {
  return count == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(grouped(count));
}

// The sentence that says the fault is on the maker's side, for what cannot be mended here.
const QString makers_side =
    QStringLiteral("the fault is on the maker's side; try again later, or tell the maker.");

// After a failure through a proxy, when the proxy is at fault or could not get past itself;
// empty when the request reached the server, whose own failure is said as it is without a proxy.
QString proxy_advice(const HttpResult& transfer) {
  const QString variable = transfer.proxy->variable;
  const QString proxy =
      QStringLiteral("The proxy in %1, %2,").arg(variable, shown_proxy(transfer.proxy->value));
  const QString host = host_of(transfer.url);
  const long status = transfer.proxy_status;
  if (status == 407)
    return QStringLiteral("%1 asks for a user name and password (status 407): give them in %2 "
                          "(http://user:password@proxy:port), or check the proxy's settings.")
        .arg(proxy, variable);
  if (status == 502 || status == 503 || status == 504)
    return QStringLiteral("%1 could not reach %2 (status %3): %2 or the network beyond the proxy "
                          "is out of service; try again later.")
        .arg(proxy, host)
        .arg(status);
  if (status >= 300)
    return QStringLiteral("%1 refused to connect to %2 (status %3): check the proxy's settings, "
                          "or unset %4 to connect directly.")
        .arg(proxy, host)
        .arg(status)
        .arg(variable);
  const bool gave_up = transfer.code == CURLE_OPERATION_TIMEDOUT && !transfer.stalled;
  bool proxy_failed = gave_up;
  switch (transfer.code) {
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_COULDNT_CONNECT:
#if LIBCURL_VERSION_NUM >= 0x074900
  case CURLE_PROXY:
#endif
    proxy_failed = true;
    break;
  default:
    break;
  }
  if (!proxy_failed)
    return {};
  // The proxy is blamed only when no connection to it was made.
  if (!transfer.proxy_reached)
    return QStringLiteral("%1 cannot be reached: check the proxy's address, or unset %2 to "
                          "connect directly.")
        .arg(proxy, variable);
  if (gave_up && status == 0)
    return QStringLiteral("%1 took the connection but made none to %2 in time: %2 or the network "
                          "beyond the proxy may be out of service; try again later, or check the "
                          "proxy's settings.")
        .arg(proxy, host);
  if (gave_up)
    return QStringLiteral("%1 connected to %2, but %2 never answered: the server may be out of "
                          "service; try again later.")
        .arg(proxy, host);
  return QStringLiteral("%1 did not let the request through: check the proxy's settings, or "
                        "unset %2 to connect directly.")
      .arg(proxy, variable);
}

QString certificate_advice(const HttpResult& transfer, const QDateTime& clock) {
  const QString host = host_of(transfer.url);
  const bool not_yet_valid = transfer.certificate_check == certificate_not_yet_valid;
  if (not_yet_valid || transfer.certificate_check == certificate_has_expired) {
    if (clock.date() < earliest_plausible_date())
      return QStringLiteral("The computer's clock reads %1, so %2's certificate seems %3: set "
                            "the date and time, then flash again.")
          .arg(date_of(clock), host,
               not_yet_valid ? QStringLiteral("not yet valid") : QStringLiteral("expired"));
    return QStringLiteral("The computer's clock reads %1, %2 %3's certificate: if that date is "
                          "right, the server is at fault, on the maker's side; else set the date "
                          "and time.")
        .arg(date_of(clock),
             not_yet_valid ? QStringLiteral("before the start of")
                           : QStringLiteral("past the end of"),
             host);
  }
  if (std::find(std::begin(host_check_results), std::end(host_check_results),
                transfer.certificate_check) != std::end(host_check_results))
    return QStringLiteral("%1's certificate is for another name: a network or a security program "
                          "that intercepts secure connections may be in the way; if not, %2")
        .arg(host, makers_side);
  return QStringLiteral("%1's certificate is not from an authority this computer trusts: a "
                        "network or a security program that intercepts secure connections may "
                        "be in the way, or the CA certificates are missing (sudo apt-get install "
                        "ca-certificates).")
      .arg(host);
}

QString status_advice(const EarlyFailure& failure) {
  const HttpResult& transfer = failure.transfer;
  const QString host = host_of(transfer.url);
  const long status = transfer.http_status;
  const bool image = failure.step == EarlyFailure::Step::image;
  if (status == 404 || status == 410) {
    if (image)
      return QStringLiteral("%1 has no image at the address that the catalogue gives for %2 "
                            "(status %3): the catalogue's entry is at fault, on the maker's side, "
                            "and nothing on your side needs to change; tell the maker.")
          .arg(host, failure.board)
          .arg(status);
    return QStringLiteral("The maker's server %1 has no catalogue at its address (status %2): %3")
        .arg(host)
        .arg(status)
        .arg(makers_side);
  }
  if (status == 401 || status == 403)
    return QStringLiteral("%1 refuses the request (status %2): nothing on your side can change "
                          "that; try again later, or tell the maker.")
        .arg(host)
        .arg(status);
  if (status == 429 || status >= 500)
    return QStringLiteral("%1 has a fault of its own (status %2): try again in a few minutes.")
        .arg(host)
        .arg(status);
  return QStringLiteral("%1 refused the request (status %2): %3")
      .arg(host)
      .arg(status)
      .arg(makers_side);
}

// After a failed transfer, by libcurl's code and what came with it.
QString transfer_advice(const EarlyFailure& failure, const QDateTime& clock) {
  const HttpResult& transfer = failure.transfer;
  const QString host = host_of(transfer.url);
  const QString try_later =
      QStringLiteral("check that the computer is online. The server may be out of service, so "
                     "try again later.");
  if (transfer.proxy)
    if (QString advice = proxy_advice(transfer); !advice.isEmpty())
      return advice;
  if (transfer.too_large)
    return {}; // said by the caller, as the catalogue or the image is at fault
  switch (transfer.code) {
  case CURLE_COULDNT_RESOLVE_HOST:
    return QStringLiteral("The name %1 could not be looked up: check that the computer is online.")
        .arg(host);
  case CURLE_OPERATION_TIMEDOUT:
    if (transfer.stalled)
      return QStringLiteral("%1 stopped answering: %2").arg(host, try_later);
    [[fallthrough]]; // the connect limit
  case CURLE_COULDNT_CONNECT:
  case CURLE_SSL_CONNECT_ERROR:
    return QStringLiteral("No connection to %1 could be made: %2").arg(host, try_later);
  case CURLE_PARTIAL_FILE:
  case CURLE_RECV_ERROR:
  case CURLE_SEND_ERROR:
  case CURLE_GOT_NOTHING:
  case CURLE_HTTP2:
  case CURLE_HTTP2_STREAM:
    return QStringLiteral("The connection to %1 broke off: %2").arg(host, try_later);
  case CURLE_PEER_FAILED_VERIFICATION:
    return certificate_advice(transfer, clock);
  case CURLE_SSL_CACERT_BADFILE:
    return QStringLiteral("This computer's CA certificates cannot be read: install them (sudo "
                          "apt-get install ca-certificates), then flash again.");
  case CURLE_HTTP_RETURNED_ERROR:
    return status_advice(failure);
  case CURLE_UNSUPPORTED_PROTOCOL:
  case CURLE_TOO_MANY_REDIRECTS:
    return QStringLiteral("%1 redirected the request where it may not be followed: %2")
        .arg(host, makers_side);
  case CURLE_ABORTED_BY_CALLBACK:
    return {};
  default:
    return QStringLiteral("Check that the computer is online, then flash again; if this comes "
                          "back, tell the maker.");
  }
}

bool is_web_page(const EarlyFailure& failure) {
  const QByteArray type = failure.transfer.content_type.split(';').value(0).trimmed().toLower();
  return type == "text/html" || failure.body_is_markup;
}

QString catalogue_advice(const EarlyFailure& failure, const QDateTime& clock) {
  const QString host = host_of(failure.transfer.url);
  const QString damaged =
      QStringLiteral("The catalogue from %1 is damaged: %2").arg(host, makers_side);
  if (failure.transfer.failed())
    return failure.transfer.too_large ? damaged : transfer_advice(failure, clock);
  if (is_web_page(failure))
    return QStringLiteral("%1 answered with a web page, not the catalogue, as a network that asks "
                          "you to sign in first does: open any web page in a browser, sign in, "
                          "then flash again.")
        .arg(host);
  return damaged;
}

QString board_advice(const EarlyFailure& failure) {
  if (failure.board.isEmpty())
    return QStringLiteral("No board was named: pick one in the board list, then flash again.");
  if (!failure.similar.isEmpty()) {
    QStringList quoted;
    for (const QString& name : failure.similar)
      quoted.append(QLatin1Char('"') + name + QLatin1Char('"'));
    return QStringLiteral("The catalogue spells it %1: pick %2 or type it so.")
        .arg(quoted.join(QStringLiteral(" or ")),
             quoted.size() == 1 ? QStringLiteral("that entry") : QStringLiteral("one of them"));
  }
  if (failure.listed_without_firmware)
    return QStringLiteral("The catalogue lists \"%1\" without any firmware: %2")
        .arg(failure.board, makers_side);
  return QStringLiteral("The catalogue has no board \"%1\": pick a board from the list.")
      .arg(failure.board);
}

} // namespace

QString catalogue_fetch_line(const QString& url) {
  return QStringLiteral("Fetching the catalogue from %1 ...").arg(host_of(url));
}

QString image_download_line(const QString& url) {
  return QStringLiteral("Downloading the image from %1 ...").arg(host_of(url));
}

QString image_length_line(qint64 length) {
  return QStringLiteral("Receiving %1 ...").arg(bytes(length));
}

QString quiet_line(const QuietSpell& spell) {
  const QString left = in_seconds(spell.limit - spell.quiet_for);
  if (spell.connecting)
    return QStringLiteral("No connection to %1 after %2; waiting up to %3 more.")
        .arg(spell.host, in_seconds(spell.quiet_for), left);
  return QStringLiteral("Nothing received from %1 for %2; waiting up to %3 more.")
      .arg(spell.host, in_seconds(spell.quiet_for), left);
}

QString image_verdict_line(qint64 size, const ImageTarget& target) {
  if (!is_esp8266(target.chip))
    return QStringLiteral("Image checked: %1, not a web page; an image for %2 is not checked "
                          "further.")
        .arg(bytes(size), target.chip);
  if (flash_size_bytes(target.flash_size) == 0)
    return QStringLiteral("Image checked: %1, an ESP8266 image; the flash size \"%2\" sets no "
                          "limit.")
        .arg(bytes(size), target.flash_size);
  return QStringLiteral("Image checked: %1, an ESP8266 image, fits the %2 flash.")
      .arg(bytes(size), target.flash_size);
}

QDate earliest_plausible_date() {
  return QDate::fromString(QStringLiteral(FLASHER_RELEASE_DATE), Qt::ISODate);
}

QString early_advice(const EarlyFailure& failure, const QDateTime& clock) {
  const QString refused = QStringLiteral("The catalogue's entry for %1 is at fault, on the maker's "
                                         "side: try again later, or tell the maker. Nothing was "
                                         "written to the board.")
                              .arg(failure.board);
  switch (failure.step) {
  case EarlyFailure::Step::catalogue: {
    // A failed fetch is followed by "Firmware not found for the selected board.", which would
    // say that the board is missing.
    const QString not_looked_up = QStringLiteral("The board was not looked up.");
    const QString advice = catalogue_advice(failure, clock);
    return advice.isEmpty() ? not_looked_up : not_looked_up + QLatin1Char(' ') + advice;
  }
  case EarlyFailure::Step::board:
    return board_advice(failure);
  case EarlyFailure::Step::entry:
    return QStringLiteral("The fault is in the maker's catalogue: try again later, or tell the "
                          "maker.");
  case EarlyFailure::Step::image:
    if (failure.image_not_kept)
      return {};
    if (failure.image_refused || failure.transfer.too_large)
      return refused;
    return transfer_advice(failure, clock);
  }
  return {};
}
