// What the program says before the flashing tool, without I/O: the advice chosen for each cause
// of a failure (the clock handed in), through a proxy too, and the lines of the steps.
#include "fetch_advice.h"
#include "fixtures.h"
#include "step_lines.h"

#include <QTest>

Q_DECLARE_METATYPE(EarlyFailure)

namespace {

using Step = EarlyFailure::Step;

// A failed GET of the catalogue or of the image at 127.0.0.1.
EarlyFailure failed_get(Step step, CURLcode code, long status = 0) {
  EarlyFailure failure{.step = step, .board = QStringLiteral("NodeMCU")};
  failure.transfer.problem = QStringLiteral("libcurl's words, never read");
  failure.transfer.code = code;
  failure.transfer.http_status = status;
  failure.transfer.url =
      QStringLiteral("https://127.0.0.1:8443/firmware/node/firmware-mapping.json");
  return failure;
}

EarlyFailure with_certificate(EarlyFailure failure, long result) {
  failure.transfer.certificate_check = result;
  return failure;
}

EarlyFailure stalled(EarlyFailure failure) {
  failure.transfer.stalled = true;
  return failure;
}

// The failure through https_proxy, at a proxy that was reached or not, which answered the
// request for a tunnel with `status` (0: it gave no answer).
EarlyFailure through_proxy(EarlyFailure failure, bool reached, long status = 0,
                           const QString& proxy = QStringLiteral("http://127.0.0.1:3128")) {
  failure.transfer.proxy = ProxySetting{QStringLiteral("https_proxy"), proxy};
  failure.transfer.proxy_reached = reached;
  failure.transfer.proxy_status = status;
  return failure;
}

// A catalogue that came, but is none.
EarlyFailure unusable_catalogue(const QByteArray& content_type, bool markup) {
  EarlyFailure failure{
      .step = Step::catalogue, .catalogue_unusable = true, .body_is_markup = markup};
  failure.transfer.url = QStringLiteral("https://catalogue.velkor.invalid/firmware.json");
  failure.transfer.content_type = content_type;
  return failure;
}

EarlyFailure missing_board(const QString& board, const QStringList& similar = {},
                           bool listed = false) {
  return {
      .step = Step::board, .board = board, .similar = similar, .listed_without_firmware = listed};
}

const QDateTime clock_of_2001(QDate(2001, 1, 1), QTime(0, 3));
const QDateTime plausible_clock(QDate(2040, 6, 15), QTime(9, 30));

const QString offline =
    QStringLiteral("check that the computer is online. The server may be out of service, so try "
                   "again later.");
const QString makers_side =
    QStringLiteral("the fault is on the maker's side; try again later, or tell the maker.");

} // namespace

class TestFetchAdvice : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void advice_data();
  void advice();
  void placeholder_addresses_data();
  void placeholder_addresses();
  void lines_of_the_steps_data();
  void lines_of_the_steps();
};

void TestFetchAdvice::advice_data() {
  QTest::addColumn<EarlyFailure>("failure");
  QTest::addColumn<QDateTime>("clock");
  QTest::addColumn<QString>("advice"); // + for a date; empty: none

  const QString not_looked_up = QStringLiteral("The board was not looked up. ");
  const auto row = [](const char* name, const EarlyFailure& failure, const QString& advice,
                      const QDateTime& clock = plausible_clock) {
    QTest::newRow(name) << failure << clock << advice;
  };
  const auto catalogue = [](CURLcode code, long status = 0) {
    return failed_get(Step::catalogue, code, status);
  };
  const auto image = [](CURLcode code, long status = 0) {
    return failed_get(Step::image, code, status);
  };

  row("a name that cannot be looked up, for the catalogue", catalogue(CURLE_COULDNT_RESOLVE_HOST),
      not_looked_up + "The name 127.0.0.1 could not be looked up: check that the computer is "
                      "online.");
  row("a name that cannot be looked up, for the image", image(CURLE_COULDNT_RESOLVE_HOST),
      "The name 127.0.0.1 could not be looked up: check that the computer is online.");
  row("no connection", image(CURLE_COULDNT_CONNECT),
      "No connection to 127.0.0.1 could be made: " + offline);
  row("no connection in time", image(CURLE_OPERATION_TIMEDOUT),
      "No connection to 127.0.0.1 could be made: " + offline);
  row("no secure connection", image(CURLE_SSL_CONNECT_ERROR),
      "No connection to 127.0.0.1 could be made: " + offline);
  row("a server that stopped answering", stalled(image(CURLE_OPERATION_TIMEDOUT)),
      "127.0.0.1 stopped answering: " + offline);
  row("a transfer cut short", image(CURLE_PARTIAL_FILE),
      "The connection to 127.0.0.1 broke off: " + offline);
  row("a failure with no advice of its own", image(CURLE_OUT_OF_MEMORY),
      "Check that the computer is online, then flash again; if this comes back, tell the maker.");

  // Through a proxy, the proxy is blamed only when no connection to it was made, or when it
  // answered for itself.
  const QString unreachable = QStringLiteral(
      "The proxy in https_proxy, http://127.0.0.1:3128, cannot be reached: check the proxy's "
      "address, or unset https_proxy to connect directly.");
  row("a proxy that cannot be reached", through_proxy(image(CURLE_COULDNT_CONNECT), false),
      unreachable);
  row("a proxy whose name cannot be looked up",
      through_proxy(image(CURLE_COULDNT_RESOLVE_PROXY), false), unreachable);
  row("a connect limit passed before the proxy took the connection",
      through_proxy(image(CURLE_OPERATION_TIMEDOUT), false), unreachable);
  row("a connect limit passed at a proxy that took the connection and never answered",
      through_proxy(image(CURLE_OPERATION_TIMEDOUT), true),
      "The proxy in https_proxy, http://127.0.0.1:3128, took the connection but made none to "
      "127.0.0.1 in time: 127.0.0.1 or the network beyond the proxy may be out of service; try "
      "again later, or check the proxy's settings.");
  row("a connect limit passed through a tunnel that was made",
      through_proxy(image(CURLE_OPERATION_TIMEDOUT), true, 200),
      "The proxy in https_proxy, http://127.0.0.1:3128, connected to 127.0.0.1, but 127.0.0.1 "
      "never answered: the server may be out of service; try again later.");
  row("a stall through a tunnel that was made",
      through_proxy(stalled(image(CURLE_OPERATION_TIMEDOUT)), true, 200),
      "127.0.0.1 stopped answering: " + offline);
  row("a proxy that refuses the tunnel", through_proxy(image(CURLE_RECV_ERROR), true, 403),
      "The proxy in https_proxy, http://127.0.0.1:3128, refused to connect to 127.0.0.1 (status "
      "403): check the proxy's settings, or unset https_proxy to connect directly.");
  row("a proxy that asks for a password",
      through_proxy(catalogue(CURLE_PROXY), true, 407, "http://user:hunter2@127.0.0.1:3128"),
      not_looked_up + "The proxy in https_proxy, http://user@127.0.0.1:3128, asks for a user name "
                      "and password (status 407): give them in https_proxy "
                      "(http://user:password@proxy:port), or check the proxy's settings.");
  for (const long status : {502, 503, 504})
    row(qPrintable(QStringLiteral("a proxy that cannot reach the server (status %1)").arg(status)),
        through_proxy(catalogue(CURLE_PROXY), true, status),
        not_looked_up +
            QStringLiteral("The proxy in https_proxy, http://127.0.0.1:3128, could not reach "
                           "127.0.0.1 (status %1): 127.0.0.1 or the network beyond the proxy is "
                           "out of service; try again later.")
                .arg(status));
  row("a proxy whose password is never shown",
      through_proxy(image(CURLE_COULDNT_CONNECT), false, 0, "user:p@ss/w:rd@127.0.0.1:3128"),
      "The proxy in https_proxy, user@127.0.0.1:3128, cannot be reached: check the proxy's "
      "address, or unset https_proxy to connect directly.");
  // Through a proxy that let it through, the server's own failure is the server's.
  row("through a proxy, a server that answers 503",
      through_proxy(image(CURLE_HTTP_RETURNED_ERROR, 503), true, 200),
      "127.0.0.1 has a fault of its own (status 503): try again in a few minutes.");

  const EarlyFailure not_yet_valid = with_certificate(image(CURLE_PEER_FAILED_VERIFICATION), 9);
  const EarlyFailure expired = with_certificate(image(CURLE_PEER_FAILED_VERIFICATION), 10);
  row("a certificate not yet valid, by a clock of 2001", not_yet_valid,
      "The computer's clock reads 1 January 2001, so 127.0.0.1's certificate seems not yet "
      "valid: set the date and time, then flash again.",
      clock_of_2001);
  row("a certificate expired, by a clock of 2001", expired,
      "The computer's clock reads 1 January 2001, so 127.0.0.1's certificate seems expired: set "
      "the date and time, then flash again.",
      clock_of_2001);
  row("a certificate not yet valid, by a plausible clock", not_yet_valid,
      "The computer's clock reads 15 June 2040, before the start of 127.0.0.1's certificate: if "
      "that date is right, the server is at fault, on the maker's side; else set the date and "
      "time.");
  row("a certificate expired, by a plausible clock", expired,
      "The computer's clock reads 15 June 2040, past the end of 127.0.0.1's certificate: if that "
      "date is right, the server is at fault, on the maker's side; else set the date and time.");
  const QDateTime release(earliest_plausible_date(), QTime(12, 0));
  row("a clock on the day of this release is plausible", not_yet_valid,
      "The computer's clock reads +, before the start of 127.0.0.1's certificate: *", release);
  row("a clock on the day before this release is not", not_yet_valid,
      "The computer's clock reads +, so 127.0.0.1's certificate seems not yet valid: *",
      release.addDays(-1));
  for (const long result : {18, 19, 20, 21})
    row(qPrintable(QStringLiteral("a certificate from an authority not trusted (%1)").arg(result)),
        with_certificate(image(CURLE_PEER_FAILED_VERIFICATION), result),
        "127.0.0.1's certificate is not from an authority this computer trusts: a network or a "
        "security program that intercepts secure connections may be in the way, or the CA "
        "certificates are missing (sudo apt-get install ca-certificates).");
  for (const long result : {0, 1, 62})
    row(qPrintable(QStringLiteral("a certificate for another name (%1)").arg(result)),
        with_certificate(image(CURLE_PEER_FAILED_VERIFICATION), result),
        "127.0.0.1's certificate is for another name: a network or a security program that "
        "intercepts secure connections may be in the way; if not, " +
            makers_side);
  row("no CA certificates to be read", image(CURLE_SSL_CACERT_BADFILE),
      "This computer's CA certificates cannot be read: install them (sudo apt-get install "
      "ca-certificates), then flash again.");

  row("a catalogue not at its address (404)", catalogue(CURLE_HTTP_RETURNED_ERROR, 404),
      not_looked_up +
          "The maker's server 127.0.0.1 has no catalogue at its address (status "
          "404): " +
          makers_side);
  for (const long status : {404, 410})
    row(qPrintable(QStringLiteral("an image not at its address (%1)").arg(status)),
        image(CURLE_HTTP_RETURNED_ERROR, status),
        QStringLiteral("127.0.0.1 has no image at the address that the catalogue gives for "
                       "NodeMCU (status %1): the catalogue's entry is at fault, on the maker's "
                       "side, and nothing on your side needs to change; tell the maker.")
            .arg(status));
  for (const long status : {401, 403})
    row(qPrintable(QStringLiteral("a request refused (%1)").arg(status)),
        image(CURLE_HTTP_RETURNED_ERROR, status),
        QStringLiteral("127.0.0.1 refuses the request (status %1): nothing on your side can "
                       "change that; try again later, or tell the maker.")
            .arg(status));
  for (const long status : {500, 502, 503})
    row(qPrintable(QStringLiteral("the server's own fault (%1)").arg(status)),
        image(CURLE_HTTP_RETURNED_ERROR, status),
        QStringLiteral("127.0.0.1 has a fault of its own (status %1): try again in a few minutes.")
            .arg(status));
  // A server that limits how often it is asked: how long it asks to wait, read by the clock
  // for a date, and a few minutes where it says nothing that can be read.
  const auto too_often = [&](const QByteArray& retry_after) {
    EarlyFailure failure = image(CURLE_HTTP_RETURNED_ERROR, 429);
    failure.transfer.retry_after = retry_after;
    return failure;
  };
  const QString limits = QStringLiteral("127.0.0.1 limits how often it is asked, and has been "
                                        "asked too often (status 429): wait ");
  const auto http_date = [](const QDateTime& moment) {
    return QLocale::c()
        .toString(moment.toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"))
        .toLatin1();
  };
  for (const auto& [retry_after, wait] : std::initializer_list<std::pair<QByteArray, QString>>{
           {"", "a few minutes"},
           {"1", "1 second, as it asks"},
           {"45", "45 seconds, as it asks"},
           {"61", "2 minutes, as it asks"},
           {"3600", "1 hour, as it asks"},
           {"0", "a moment, as it asks"},
           {"999999999999", "more than a day, as it asks"},
           {"-5", "a few minutes"},
           {"1e3", "a few minutes"},
           {"soon, please", "a few minutes"},
           {http_date(plausible_clock.addSecs(90)), "2 minutes, as it asks"},
           {http_date(plausible_clock.addSecs(-90)), "a moment, as it asks"},
           {http_date(plausible_clock.addDays(3)), "more than a day, as it asks"},
       })
    row(qPrintable("status 429, Retry-After \"" + retry_after + '"'), too_often(retry_after),
        limits + wait + ", then flash again.");
  row("another error status", image(CURLE_HTTP_RETURNED_ERROR, 400),
      "127.0.0.1 refused the request (status 400): " + makers_side);
  row("a redirect that may not be followed", image(CURLE_UNSUPPORTED_PROTOCOL),
      "127.0.0.1 redirected the request where it may not be followed: " + makers_side);

  row("a web page sent as such for the catalogue",
      unusable_catalogue("text/html; charset=utf-8", false),
      not_looked_up + "catalogue.velkor.invalid answered with a web page, not the catalogue, as a "
                      "network that asks you to sign in first does: open any web page in a "
                      "browser, sign in, then flash again.");
  // A media type is compared without its case.
  row("a web page sent as Text/HTML for the catalogue", unusable_catalogue("Text/HTML", false),
      not_looked_up + "catalogue.velkor.invalid answered with a web page, not the catalogue, as a "
                      "network that asks you to sign in first does: open any web page in a "
                      "browser, sign in, then flash again.");
  row("a web page sent as JSON for the catalogue", unusable_catalogue("application/json", true),
      not_looked_up + "catalogue.velkor.invalid answered with a web page, not the catalogue, as a "
                      "network that asks you to sign in first does: open any web page in a "
                      "browser, sign in, then flash again.");
  row("a catalogue that is damaged", unusable_catalogue("application/json", false),
      not_looked_up + "The catalogue from catalogue.velkor.invalid is damaged: " + makers_side);
  EarlyFailure too_large = catalogue(CURLE_WRITE_ERROR);
  too_large.transfer.too_large = true;
  row("a catalogue too large", too_large,
      not_looked_up + "The catalogue from 127.0.0.1 is damaged: " + makers_side);

  // An http catalogue sent on to another http page: a network that asks the user to sign in
  // first. An https catalogue sent down to http is its server's doing.
  const auto redirected_to = [&](const char* requested, const char* last) {
    EarlyFailure failure = catalogue(CURLE_UNSUPPORTED_PROTOCOL);
    failure.requested = QLatin1String(requested);
    failure.transfer.url = QLatin1String(last);
    return failure;
  };
  row("an http catalogue redirected to an http page",
      redirected_to("http://catalogue.velkor.invalid/m.json", "http://portal.invalid/sign-in"),
      not_looked_up + "catalogue.velkor.invalid redirected the catalogue's request to a plain "
                      "http page, as a network that asks you to sign in first does: open any web "
                      "page in a browser, sign in, then flash again.");
  row("an https catalogue redirected to an http page",
      redirected_to("https://catalogue.velkor.invalid/m.json", "http://portal.invalid/sign-in"),
      not_looked_up +
          "portal.invalid redirected the request where it may not be followed: " + makers_side);
  row("an http catalogue redirected to an ftp address",
      redirected_to("http://catalogue.velkor.invalid/m.json",
                    "http://catalogue.velkor.invalid/m.json"),
      not_looked_up +
          "catalogue.velkor.invalid redirected the request where it may not be "
          "followed: " +
          makers_side);
  EarlyFailure placeholder{.step = Step::catalogue,
                           .requested = "https://firmware.velkor.example/m.json",
                           .no_catalogue_address = true};
  placeholder.transfer.url = placeholder.requested;
  row("a build without a catalogue address", placeholder,
      not_looked_up + "This build has no catalogue address, only the placeholder "
                      "firmware.velkor.example: build it with the maker's address, given to CMake "
                      "as FLASHER_CATALOGUE_URL (for example FLASHER_CATALOGUE_URL=https://... "
                      "./setup.sh run).");

  // Once the catalogue came, the computer is online: an image host that cannot be found or
  // reached is the maker's fault, unless it is the catalogue's own server, which answered a
  // moment ago.
  const auto after_catalogue = [&](CURLcode code, const char* image_url,
                                   const char* catalogue_url) {
    EarlyFailure failure = image(code);
    failure.transfer.url = QLatin1String(image_url);
    failure.catalogue_came_from = QLatin1String(catalogue_url);
    return failure;
  };
  const char* catalogue_address = "https://catalogue.velkor.invalid/firmware/node/m.json";
  row("an image host that cannot be found",
      after_catalogue(CURLE_COULDNT_RESOLVE_HOST, "https://images.velkor.invalid/n.bin",
                      catalogue_address),
      "The catalogue came from catalogue.velkor.invalid, but the image's address in its entry for "
      "NodeMCU leads to images.velkor.invalid, which cannot be found: " +
          makers_side);
  row("an image host that refuses the connection",
      after_catalogue(CURLE_COULDNT_CONNECT, "https://images.velkor.invalid/n.bin",
                      catalogue_address),
      "The catalogue came from catalogue.velkor.invalid, but the image's address in its entry for "
      "NodeMCU leads to images.velkor.invalid, which cannot be reached: " +
          makers_side);
  row("an image at the catalogue's host, at another port",
      after_catalogue(CURLE_COULDNT_CONNECT, "https://catalogue.velkor.invalid:8443/n.bin",
                      catalogue_address),
      "The catalogue came from catalogue.velkor.invalid:443, but the image's address in its entry "
      "for NodeMCU leads to catalogue.velkor.invalid:8443, which cannot be reached: " +
          makers_side);
  row("an image at the catalogue's server, whose name is lost",
      after_catalogue(CURLE_COULDNT_RESOLVE_HOST, "https://Catalogue.velkor.invalid:443/n.bin",
                      catalogue_address),
      "catalogue.velkor.invalid sent the catalogue moments ago, but its name could not be looked "
      "up for the image: it may be out of service for a while; try again later, or tell the "
      "maker.");
  row("an image at the catalogue's server, which refuses",
      after_catalogue(CURLE_COULDNT_CONNECT, "https://catalogue.velkor.invalid/n.bin",
                      catalogue_address),
      "catalogue.velkor.invalid sent the catalogue moments ago, but it refused the connection for "
      "the image: it may be out of service for a while; try again later, or tell the maker.");
  row("an image host that cannot be found, through a proxy",
      through_proxy(after_catalogue(CURLE_COULDNT_RESOLVE_HOST,
                                    "https://images.velkor.invalid/n.bin", catalogue_address),
                    true),
      "The name images.velkor.invalid could not be looked up: check that the computer is online.");
  row("an image whose connection limit passed, once the catalogue came",
      after_catalogue(CURLE_OPERATION_TIMEDOUT, "https://images.velkor.invalid/n.bin",
                      catalogue_address),
      "No connection to images.velkor.invalid could be made: " + offline);

  row("a board named as the catalogue does not", missing_board("nodemcu", {"NodeMCU"}),
      "The catalogue spells it \"NodeMCU\": pick that entry or type it so.");
  row("a board named as two entries are spelt",
      missing_board("wemos d1", {"WEMOS D1", "Wemos D1 "}),
      "The catalogue spells it \"WEMOS D1\" or \"Wemos D1 \": pick one of them or type it so.");
  EarlyFailure many_spellings = missing_board("nodemcu", {"NODEMCU", "NODEMCu", "NODEMcU"});
  many_spellings.similar_left_out = 149997;
  row("a board the catalogue spells in a great many ways", many_spellings,
      "The catalogue spells it \"NODEMCU\" or \"NODEMCu\" or \"NODEMcU\", and 149,997 more: "
      "pick one of them or type it so.");
  row("a spelling of the catalogue's quoted printable and bounded",
      missing_board("x", {"X\n" + QString(100, 'x')}),
      "The catalogue spells it \"X\uFFFD" + QString(57, 'x') +
          "\u2026\": pick that entry or type it so.");
  row("a board the catalogue lacks", missing_board("My own board"),
      "The catalogue has no board \"My own board\": pick a board from the list.");
  row("a board the catalogue lists without firmware", missing_board("Velkor Lookout", {}, true),
      "The catalogue lists \"Velkor Lookout\" without any firmware: " + makers_side);
  row("no board named", missing_board(""),
      "No board was named: pick one in the board list, then flash again.");
  row("an entry that is not one", EarlyFailure{.step = Step::entry, .board = "NodeMCU"},
      "The fault is in the maker's catalogue: try again later, or tell the maker.");

  const QString refused = QStringLiteral(
      "The catalogue's entry for NodeMCU is at fault, on the maker's side: try again later, or "
      "tell the maker. Nothing was written to the board.");
  row("an image the check refuses",
      EarlyFailure{.step = Step::image, .board = "NodeMCU", .image_refused = true}, refused);
  EarlyFailure too_big = image(CURLE_FILESIZE_EXCEEDED);
  too_big.transfer.too_large = true;
  row("an image too large for any ESP8266", too_big, refused);
  row("an image that could not be kept here",
      EarlyFailure{.step = Step::image, .board = "NodeMCU", .image_not_kept = true}, QString());
  row("a transfer the user stopped", image(CURLE_ABORTED_BY_CALLBACK), QString());
}

void TestFetchAdvice::advice() {
  QFETCH(EarlyFailure, failure);
  QFETCH(QDateTime, clock);
  QFETCH(QString, advice);
  const QString said = early_advice(failure, clock);
  QVERIFY2(advice.isEmpty() ? said.isEmpty() : matches(said, advice), qPrintable(said));
}

void TestFetchAdvice::placeholder_addresses_data() {
  QTest::addColumn<QString>("url");
  QTest::addColumn<bool>("placeholder");

  const auto row = [](const char* url, bool placeholder) {
    QTest::newRow(url) << QString::fromLatin1(url) << placeholder;
  };
  row("https://firmware.velkor.example", true);
  row("https://firmware.velkor.example/firmware/node/firmware-mapping.json", true);
  row("https://FIRMWARE.Velkor.EXAMPLE:8443/m.json", true);
  row("https://firmware.velkor.example./m.json", true);
  row("http://example/m.json", true);
  row("https://user:secret@velkor.example/m.json", true);
  row("https://127.0.0.1:8443/m.json", false);
  row("https://firmware.velkor.com/m.json", false);
  row("https://example.com/m.json", false);
  row("https://firmware.example.org/m.json", false);
  row("https://velkorexample/m.json", false);
  row("https://firmware.velkor.examples/m.json", false);
  row("https://firmware.velkor.example.net/m.json", false);
  row("https://example.invalid/m.json", false);
  row("https://firmware.velkor.example.evil/m.json", false);
}

void TestFetchAdvice::placeholder_addresses() {
  QFETCH(QString, url);
  QFETCH(bool, placeholder);
  QCOMPARE(is_placeholder_address(url), placeholder);
}

void TestFetchAdvice::lines_of_the_steps_data() {
  QTest::addColumn<QString>("line");
  QTest::addColumn<QString>("expected");

  QTest::newRow("the catalogue")
      << catalogue_fetch_line("https://catalogue.velkor.example:8443/firmware/node/m.json")
      << "Fetching the catalogue from catalogue.velkor.example ...";
  QTest::newRow("the image") << image_download_line("https://images.velkor.example/n.bin")
                             << "Downloading the image from images.velkor.example ...";
  QTest::newRow("the image's length")
      << image_length_line(1048576) << "Receiving 1,048,576 bytes ...";
  QTest::newRow("a length of one byte") << image_length_line(1) << "Receiving 1 byte ...";
  QTest::newRow("no connection yet, at the user's limits")
      << quiet_line({.connecting = true,
                     .host = "catalogue.velkor.example",
                     .quiet_for = std::chrono::seconds(10),
                     .limit = std::chrono::seconds(30)})
      << "No connection to catalogue.velkor.example after 10 seconds; waiting up to 20 seconds "
         "more.";
  QTest::newRow("nothing received, at the user's limits")
      << quiet_line({.connecting = false,
                     .host = "images.velkor.example",
                     .quiet_for = std::chrono::seconds(10),
                     .limit = std::chrono::seconds(60)})
      << "Nothing received from images.velkor.example for 10 seconds; waiting up to 50 seconds "
         "more.";
  QTest::newRow("a limit of a second and a quarter")
      << quiet_line({.connecting = false,
                     .host = "h",
                     .quiet_for = std::chrono::milliseconds(250),
                     .limit = std::chrono::milliseconds(1250)})
      << "Nothing received from h for 0.25 seconds; waiting up to 1 second more.";
  const ImageTarget esp8266{.board = "NodeMCU", .flash_size = "4MB", .flash_size_given = true};
  QTest::newRow("an ESP8266 image that fits") << image_verdict_line(65536, esp8266)
                                              << "Image checked: 65,536 bytes, an ESP8266 image, "
                                                 "fits the 4MB flash.";
  QTest::newRow("an ESP8266 image, the chip spelt otherwise")
      << image_verdict_line(65536, {.board = "NodeMCU", .chip = "ESP-8266"})
      << "Image checked: 65,536 bytes, an ESP8266 image, fits the 1MB flash.";
  QTest::newRow("an ESP8266 image, no size for the flash")
      << image_verdict_line(65536, {.board = "NodeMCU", .flash_size = "detect"})
      << "Image checked: 65,536 bytes, an ESP8266 image; the flash size \"detect\" sets no limit.";
  QTest::newRow("an image for another chip")
      << image_verdict_line(4096, {.board = "Lolin32", .chip = "esp32", .flash_size = "4MB"})
      << "Image checked: 4,096 bytes, not a web page; an image for esp32 is not checked further.";
}

void TestFetchAdvice::lines_of_the_steps() {
  QFETCH(QString, line);
  QFETCH(QString, expected);
  QCOMPARE(line, expected);
}

QTEST_GUILESS_MAIN(TestFetchAdvice)
#include "test_fetch_advice.moc"
