// The advice after a failure before the tool.
#include "fetch_advice.h"

#include "digit_grouping.h"
#include "flasher_version.h"
#include "outside_text.h"
#include "proxy_choice.h"
#include "step_lines.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUrl>
#include <algorithm>

namespace {

// The verification's results that the advice tells apart: OpenSSL's X509_V_ERR_* codes, as
// libcurl's OpenSSL build reports them. A failure of libcurl's own check of the host name
// leaves 0 or 1 (7.88 gives 1); OpenSSL's own check of it gives 62.
constexpr long certificate_not_yet_valid = 9;
constexpr long certificate_has_expired = 10;
constexpr long host_check_results[] = {0, 1, 62};

QString date_of(const QDateTime& clock) {
  return QLocale::c().toString(clock.date(), QStringLiteral("d MMMM yyyy"));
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
  const QString host = host_named(transfer.url);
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
  const QString host = host_named(transfer.url);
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

// A wait of `seconds` in words, rounded up to the unit it is said in.
QString wait_in_words(qint64 seconds) {
  const auto counted = [](qint64 count, const char* unit) {
    return QStringLiteral("%1 %2%3")
        .arg(count)
        .arg(QLatin1String(unit))
        .arg(count == 1 ? QString() : QStringLiteral("s"));
  };
  if (seconds <= 0)
    return QStringLiteral("a moment");
  if (seconds < 60)
    return counted(seconds, "second");
  if (seconds < 3600)
    return counted((seconds + 59) / 60, "minute");
  if (seconds <= 24 * 3600)
    return counted((seconds + 3599) / 3600, "hour");
  return QStringLiteral("more than a day");
}

// How long a server asks to be left alone, from its Retry-After (a number of seconds, or an HTTP
// date, read by the computer's clock), in words; a few minutes where it says nothing readable.
QString wait_asked_for(const QByteArray& retry_after, const QDateTime& clock) {
  static const QRegularExpression seconds_only(QStringLiteral("^[0-9]{1,12}$"));
  const QString value = QString::fromLatin1(retry_after).trimmed();
  std::optional<qint64> seconds;
  if (seconds_only.match(value).hasMatch()) {
    seconds = value.toLongLong();
  } else {
    // HTTP's one date format that servers send: "Wed, 21 Oct 2026 07:28:00 GMT".
    const QDateTime local =
        QLocale::c().toDateTime(value, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (local.isValid())
      seconds = clock.secsTo(QDateTime(local.date(), local.time(), QTimeZone::utc()));
  }
  if (!seconds)
    return QStringLiteral("a few minutes");
  return wait_in_words(*seconds) + QStringLiteral(", as it asks");
}

QString status_advice(const EarlyFailure& failure, const QDateTime& clock) {
  const HttpResult& transfer = failure.transfer;
  const QString host = host_named(transfer.url);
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
  if (status == 429)
    return QStringLiteral("%1 limits how often it is asked, and has been asked too often (status "
                          "429): wait %2, then flash again.")
        .arg(host, wait_asked_for(transfer.retry_after, clock));
  if (status >= 500)
    return QStringLiteral("%1 has a fault of its own (status %2): try again in a few minutes.")
        .arg(host)
        .arg(status);
  return QStringLiteral("%1 refused the request (status %2): %3")
      .arg(host)
      .arg(status)
      .arg(makers_side);
}

int port_of(const QUrl& url) {
  return url.port(url.scheme() == QLatin1String("http") ? 80 : 443);
}

// Whether two addresses name the same server: scheme, host and port.
bool same_server(const QUrl& a, const QUrl& b) {
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && port_of(a) == port_of(b);
}

// An image whose host cannot be found or reached, once the catalogue came: the computer is
// online, so the entry or the image's server is at fault, not the network here. Empty for any
// other failure.
QString unknown_image_host_advice(const EarlyFailure& failure) {
  const HttpResult& transfer = failure.transfer;
  const bool not_found = transfer.code == CURLE_COULDNT_RESOLVE_HOST;
  if (!not_found && transfer.code != CURLE_COULDNT_CONNECT)
    return {};
  const QUrl catalogue(failure.catalogue_came_from), image(transfer.url);
  if (same_server(catalogue, image))
    return QStringLiteral("%1 sent the catalogue moments ago, but %2 for the image: it may be "
                          "out of service for a while; try again later, or tell the maker.")
        .arg(host_named(transfer.url), not_found ? QStringLiteral("its name could not be looked up")
                                                 : QStringLiteral("it refused the connection"));
  // The same host at another port is told apart by its port.
  const bool same_host = catalogue.host().compare(image.host(), Qt::CaseInsensitive) == 0;
  const auto named = [same_host](const QUrl& url) {
    const QString host = host_named(url.toString());
    return same_host ? QStringLiteral("%1:%2").arg(host).arg(port_of(url)) : host;
  };
  return QStringLiteral("The catalogue came from %1, but the image's address in its entry for "
                        "%2 leads to %3, which cannot be %4: %5")
      .arg(named(catalogue), failure.board, named(image),
           not_found ? QStringLiteral("found") : QStringLiteral("reached"), makers_side);
}

// After a failed transfer, by libcurl's code and what came with it.
QString transfer_advice(const EarlyFailure& failure, const QDateTime& clock) {
  const HttpResult& transfer = failure.transfer;
  const QString host = host_named(transfer.url);
  const QString try_later =
      QStringLiteral("check that the computer is online. The server may be out of service, so "
                     "try again later.");
  if (transfer.proxy)
    if (QString advice = proxy_advice(transfer); !advice.isEmpty())
      return advice;
  if (transfer.too_large)
    return {}; // said by the caller, as the catalogue or the image is at fault
  if (!transfer.proxy && !failure.catalogue_came_from.isEmpty())
    if (QString advice = unknown_image_host_advice(failure); !advice.isEmpty())
      return advice;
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
    return status_advice(failure, clock);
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
  return media_type_shown(failure.transfer.content_type) == QLatin1String("text/html") ||
         failure.body_is_markup;
}

// A catalogue asked for over plain http and redirected to another plain http page, which is
// refused: what a network that asks the user to sign in first does with every http request.
bool is_sign_in_redirect(const EarlyFailure& failure) {
  const auto is_http = [](const QString& url) {
    return QUrl(url).scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
  };
  return failure.transfer.code == CURLE_UNSUPPORTED_PROTOCOL && is_http(failure.requested) &&
         is_http(failure.transfer.url) && failure.transfer.url != failure.requested;
}

QString catalogue_advice(const EarlyFailure& failure, const QDateTime& clock) {
  const QString host = host_named(failure.transfer.url);
  const QString damaged =
      QStringLiteral("The catalogue from %1 is damaged: %2").arg(host, makers_side);
  if (failure.no_catalogue_address)
    return QStringLiteral("This build has no catalogue address, only the placeholder %1: build "
                          "it with the maker's address, given to CMake as FLASHER_CATALOGUE_URL "
                          "(for example FLASHER_CATALOGUE_URL=https://... ./setup.sh run).")
        .arg(host);
  if (is_sign_in_redirect(failure))
    return QStringLiteral("%1 redirected the catalogue's request to a plain http page, as a "
                          "network that asks you to sign in first does: open any web page in a "
                          "browser, sign in, then flash again.")
        .arg(host_named(failure.requested));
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
      quoted.append(QLatin1Char('"') + outside_text(name) + QLatin1Char('"'));
    QString names = quoted.join(QStringLiteral(" or "));
    // A catalogue may spell a name in any number of ways: a few are named, the rest counted.
    if (failure.similar_left_out > 0)
      names += QStringLiteral(", and %1 more").arg(grouped(failure.similar_left_out));
    return QStringLiteral("The catalogue spells it %1: pick %2 or type it so.")
        .arg(names, quoted.size() == 1 && failure.similar_left_out == 0
                        ? QStringLiteral("that entry")
                        : QStringLiteral("one of them"));
  }
  if (failure.listed_without_firmware)
    return QStringLiteral("The catalogue lists \"%1\" without any firmware: %2")
        .arg(outside_text(failure.board), makers_side);
  return QStringLiteral("The catalogue has no board \"%1\": pick a board from the list.")
      .arg(outside_text(failure.board));
}

} // namespace

bool is_placeholder_address(const QString& url) {
  QString host = QUrl(url).host().toLower();
  if (host.endsWith(QLatin1Char('.')))
    host.chop(1);
  return host == QLatin1String("example") || host.endsWith(QLatin1String(".example"));
}

QDate earliest_plausible_date() {
  return QDate::fromString(QLatin1StringView(flasher_release_date), Qt::ISODate);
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
