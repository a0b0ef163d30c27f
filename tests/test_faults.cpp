// Whole runs against faults of each layer: the network, the catalogue's content, the image file
// and the flashing tool. Each row says what the user must see, the message boxes in order, and
// every run must end with the window reset exactly once.
#include "advice.h"
#include "fetch_advice.h"
#include "fixtures.h"
#include "flash_run.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString not_found = QStringLiteral("Error: Firmware not found for the selected board.");
const QString no_path = QStringLiteral("Error: Firmware path not found");
const QString fetch_failed = QStringLiteral("Error: Failed to retrieve firmware data: ");
const QString download_failed = QStringLiteral("Download Error: Failed to download firmware: ");
const QByteArray image = firmware_image(2048);

// What the advice says of an address on the test server; {port} stands for a port.
const QString board_not_looked_up = QStringLiteral("The board was not looked up. ");
const QString offline = QStringLiteral(
    "check that the computer is online. The server may be out of service, so try again later.");
const QString makers_side =
    QStringLiteral("the fault is on the maker's side; try again later, or tell the maker.");
const QString entry_at_fault =
    QStringLiteral("The catalogue's entry for NodeMCU is at fault, on the maker's side: try again "
                   "later, or tell the maker. Nothing was written to the board.");

// Expected boxes may use * and + where a library's own words go (see matches()).
bool boxes_match(const QStringList& actual, const QStringList& expected) {
  if (actual.size() != expected.size())
    return false;
  for (qsizetype i = 0; i < actual.size(); ++i)
    if (!matches(actual[i], expected[i]))
      return false;
  return true;
}

// A port on 127.0.0.1 that nobody listens on: taken from the system, then given back.
int refused_port() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    qFatal("no free port");
  ::close(probe);
  return ntohs(address.sin_port);
}

} // namespace

class TestFaults : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();
  void init();
  void cleanup();

  void network_faults_data();
  void network_faults();
  void catalogue_faults_data();
  void catalogue_faults();
  void placeholder_catalogue_address();
  void image_file_faults_data();
  void image_file_faults();
  void tool_faults_data();
  void tool_faults();
  void another_users_image_file_is_left_alone();
  void command_line_elements_reach_the_tool_untouched();

private:
  RunContext context();
  QString resolve(QString url) const;
  void check_run_shape();
  void check_advice(const QString& advice);
  void put_good_catalogue() const;

  HttpsServer server_;
  StandIn stand_in_;
  Recorder recorder_;
  QTemporaryDir temp_;
  std::unique_ptr<CapturedStream> echo_;
  std::unique_ptr<CapturedStream> standard_error_;
  int refused_port_ = 0;
  QString mounted_;
};

RunContext TestFaults::context() {
  return {.window = recorder_.operations(),
          .network = server_.network(),
          .temp_dir = temp_.path(),
          .echo = echo_->echo(),
          .standard_error = standard_error_->echo()};
}

void TestFaults::initTestCase() {
  const QString problem = server_.start();
  QVERIFY2(problem.isEmpty(), qPrintable(problem));
  QVERIFY(temp_.isValid());
  server_.put(QStringLiteral("/images/good.bin"), image);
  refused_port_ = refused_port();
}

void TestFaults::init() {
  recorder_.clear();
  reset_stand_in_environment();
  stand_in_.forget_record();
  stand_in_.play("Writing at 0x00080000... (50 %)\nDone\n");
  echo_ = std::make_unique<CapturedStream>();
  standard_error_ = std::make_unique<CapturedStream>();
  QFile::remove(temp_.filePath(QStringLiteral("firmware.bin")));
}

void TestFaults::cleanup() {
  echo_.reset();
  standard_error_.reset();
  if (!mounted_.isEmpty())
    ::umount2(QFile::encodeName(std::exchange(mounted_, QString())).constData(), MNT_DETACH);
}

// Test URLs name the server's ports by role: {tls}, {plain}, {expired}, {future}, {mute},
// {refused}, {localhost}, {refusing proxy}, {tunnel} (the tunnelling proxy's host and port).
// "A -> B" is a redirect from A to B.
QString TestFaults::resolve(QString url) const {
  if (const qsizetype arrow = url.indexOf(QLatin1String(" -> ")); arrow >= 0)
    return resolve(url.left(arrow)) + QStringLiteral("?to=") +
           QString::fromUtf8(QUrl::toPercentEncoding(resolve(url.mid(arrow + 4))));
  const QString port_of_tls = server_.url(QString()).section(':', 2);
  url.replace(QLatin1String("{tls}"), server_.url(QString()));
  url.replace(QLatin1String("{plain}"), server_.plain_url(QString()));
  url.replace(QLatin1String("{expired}"), server_.expired_url(QString()));
  url.replace(QLatin1String("{future}"), server_.future_url(QString()));
  url.replace(QLatin1String("{refusing proxy}"), server_.refusing_proxy());
  url.replace(QLatin1String("{tunnel}"), server_.tunnelling_proxy().section('/', 2));
  url.replace(QLatin1String("{mute}"), server_.mute_url().section('/', 0, 2));
  url.replace(QLatin1String("{mute proxy}"), "http://" + server_.mute_url().section('/', 2, 2));
  url.replace(QLatin1String("{refused}"),
              QStringLiteral("https://127.0.0.1:%1").arg(refused_port_));
  url.replace(QLatin1String("{refused proxy}"),
              QStringLiteral("http://127.0.0.1:%1").arg(refused_port_));
  url.replace(QLatin1String("{localhost}"), QStringLiteral("https://localhost:") + port_of_tls);
  return url;
}

// "NodeMCU" with the good image and nothing else.
void TestFaults::put_good_catalogue() const {
  server_.put_catalogue(
      catalogue_json("NodeMCU", QJsonObject{{"url", server_.url("/images/good.bin")}}));
}

// Whatever happened, the run began as every run does and ended with one reset.
void TestFaults::check_run_shape() {
  const QStringList& log = recorder_.log();
  QCOMPARE(log.mid(0, 5), (QStringList{"button off", "hide output", "clear output",
                                       "show bar and output", "progress 0"}));
  QCOMPARE(log.last(), QStringLiteral("reset"));
  QCOMPARE(log.count(QStringLiteral("reset")), 1);
  // Before anything is fetched, the area says what the run is doing.
  QVERIFY2(matches(log.value(5), "append Fetching the catalogue from + ...\n"),
           qPrintable(log.value(5)));
}

// After a failure before the tool: the advice below the boxes' words, on standard error and to
// a screen reader, and nothing on standard output, which carries the tool's lines alone.
// `advice` may use * and +; empty: none.
void TestFaults::check_advice(const QString& advice) {
  const QStringList shown = recorder_.appended();
  const QStringList announced = recorder_.entries(QLatin1String("announce "));
  QCOMPARE(echo_->text(), QByteArray());
  if (advice.isEmpty()) {
    QCOMPARE(announced, QStringList());
    QCOMPARE(standard_error_->text(), QByteArray());
    return;
  }
  QVERIFY2(!shown.isEmpty() && matches(shown.last(), advice + '\n'),
           qPrintable(shown.join(QString())));
  QCOMPARE(announced.size(), 1);
  QVERIFY2(matches(announced[0], advice), qPrintable(announced[0]));
  QCOMPARE(QString::fromLocal8Bit(standard_error_->text()), announced[0] + '\n');
  // Only once the boxes are gone.
  QVERIFY(recorder_.log().lastIndexOf(QRegularExpression(QStringLiteral("^box "))) <
          recorder_.log().indexOf("append " + shown.last()));
}

void TestFaults::network_faults_data() {
  QTest::addColumn<QString>("catalogue_url");
  QTest::addColumn<QString>("image_url"); // where the catalogue's entry points
  QTest::addColumn<QStringList>("boxes");
  QTest::addColumn<QString>("advice"); // may use * and +; empty: the tool runs
  // The run's proxy variables, NAME=value, the value a test URL; no other is set.
  QTest::addColumn<QStringList>("proxy");
  // Which of the network limits the row waits out: "connect" or "stall", set for the row to
  // `limit_ms`; the other stays long enough for any machine.
  QTest::addColumn<QString>("limit");
  QTest::addColumn<int>("limit_ms");

  const QString catalogue = QStringLiteral("/firmware/node/firmware-mapping.json");
  const QString good = QStringLiteral("{tls}/images/good.bin");
  // Longer than any DNS name may be, so the resolver gives up without asking a name server.
  const QString label(60, 'a');
  const QString unresolvable = QStringLiteral("https://%1.%1.%1.%1.%1.invalid").arg(label);
  // A limit that a row waits out, and the words for it, which stand for {limit} in its reason.
  // The image's is waited out after the catalogue's fetch, under the same limits, which that
  // fetch must come well within on a busy machine too; nothing comes before the catalogue's.
  struct Wait {
    int ms;
    const char* words;
  };
  const Wait catalogue_wait{200, "0.2 seconds"}, image_wait{500, "0.5 seconds"};
  const auto waited = [](QString reason, const QString& limit, const Wait& wait) {
    return limit.isEmpty() ? reason : reason.replace("{limit}", wait.words);
  };
  const auto ms = [](const QString& limit, const Wait& wait) {
    return limit.isEmpty() ? 0 : wait.ms;
  };
  // Each fault once on the catalogue's GET and once on the image's. The advice after the
  // catalogue's says first that the board was not looked up.
  // An image's advice of its own is for what the catalogue's arrival tells apart.
  const auto both = [&](const char* fault, const QString& url, const QString& reason,
                        const QString& advice, const QString& limit = {},
                        const QString& image_advice = {}) {
    QTest::addRow("catalogue: %s", fault)
        << url + catalogue << good
        << QStringList{fetch_failed + waited(reason, limit, catalogue_wait), not_found}
        << board_not_looked_up + advice << QStringList() << limit << ms(limit, catalogue_wait);
    QTest::addRow("image: %s", fault)
        << QString("{tls}" + catalogue) << url + "/images/good.bin"
        << QStringList{download_failed + waited(reason, limit, image_wait), no_path}
        << (image_advice.isEmpty() ? advice : image_advice) << QStringList() << limit
        << ms(limit, image_wait);
  };
  const QString clock = QStringLiteral("The computer's clock reads +, ");
  const QString clock_right = QStringLiteral(
      "127.0.0.1's certificate: if that date is right, the server is at fault, on the maker's "
      "side; else set the date and time.");
  // Once the catalogue came, the computer is online: the image's host is the maker's fault.
  both("connection refused", "{refused}", "+",
       "No connection to 127.0.0.1 could be made: " + offline, QString(),
       "The catalogue came from 127.0.0.1:+, but the image's address in its entry for NodeMCU "
       "leads to 127.0.0.1:+, which cannot be reached: " +
           makers_side);
  both("host name that does not resolve", unresolvable, "+",
       "The name + could not be looked up: check that the computer is online.", QString(),
       "The catalogue came from 127.0.0.1, but the image's address in its entry for NodeMCU "
       "leads to +.invalid, which cannot be found: " +
           makers_side);
  both("server that accepts and never answers", "{mute}",
       "no connection to the server could be made within {limit}",
       "No connection to 127.0.0.1 could be made: " + offline, "connect");
  both("certificate that has expired", "{expired}", "+", clock + "past the end of " + clock_right);
  both("certificate valid only from tomorrow", "{future}", "+",
       clock + "before the start of " + clock_right);
  both("certificate for another host", "{localhost}", "+",
       "localhost's certificate is for another name: a network or a security program that "
       "intercepts secure connections may be in the way; if not, " +
           makers_side);
  // A proxy for the catalogue; and one for the image alone, as no_proxy leaves the catalogue's
  // host out, so that the two agree on libcurl's rule. The proxy never reaches the image's host.
  const auto proxied = [&](const char* fault, const QString& proxy, const QString& advice) {
    QTest::addRow("catalogue: %s", fault)
        << QString("{tls}" + catalogue) << good << QStringList{fetch_failed + "+", not_found}
        << board_not_looked_up + QString(advice).replace("{host}", "127.0.0.1")
        << QStringList{"https_proxy=" + proxy} << QString() << 0;
    QTest::addRow("image: %s", fault)
        << QString("{tls}" + catalogue) << "https://firmware.velkor.invalid/images/good.bin"
        << QStringList{download_failed + "+", no_path}
        << QString(advice).replace("{host}", "firmware.velkor.invalid")
        << QStringList{"https_proxy=" + proxy, "no_proxy=127.0.0.1"} << QString() << 0;
  };
  proxied("https_proxy at a closed port", "{refused proxy}",
          "The proxy in https_proxy, {refused proxy}, cannot be reached: check the proxy's "
          "address, or unset https_proxy to connect directly.");
  proxied("https_proxy that refuses the tunnel", "{refusing proxy}",
          "The proxy in https_proxy, {refusing proxy}, refused to connect to {host} (status 403): "
          "check the proxy's settings, or unset https_proxy to connect directly.");

  // Through a real proxy. Where the fault lies beyond the proxy, at `server` (its routes'
  // addresses are put after it), both GETs go through the proxy: the catalogue's, and the
  // image's once the catalogue has come through it. A proxy that fails every request (no
  // `server`) is met by the image's GET alone only where no_proxy leaves the catalogue's host
  // out, as in `proxied`; {host} stands for the host the proxy was asked for.
  const auto tunnelled = [&](const char* fault, const QString& proxy, const QString& server,
                             const QString& reason, const QString& advice,
                             const QString& limit = {}) {
    const bool beyond = !server.isEmpty();
    QTest::addRow("catalogue: %s", fault)
        << (beyond ? server : QString("{tls}")) + catalogue << good
        << QStringList{fetch_failed + waited(reason, limit, catalogue_wait), not_found}
        << board_not_looked_up + QString(advice).replace("{host}", "127.0.0.1")
        << QStringList{"https_proxy=" + proxy} << limit << ms(limit, catalogue_wait);
    QTest::addRow("image: %s", fault)
        << QString("{tls}" + catalogue)
        << (beyond ? server : QString("https://firmware.velkor.invalid")) + "/images/good.bin"
        << QStringList{download_failed + waited(reason, limit, image_wait), no_path}
        << QString(advice).replace("{host}", beyond ? "127.0.0.1" : "firmware.velkor.invalid")
        << (beyond ? QStringList{"https_proxy=" + proxy}
                   : QStringList{"https_proxy=" + proxy, "no_proxy=127.0.0.1"})
        << limit << ms(limit, image_wait);
  };
  const QString connect_limit =
      QStringLiteral("no connection to the server could be made within {limit}");
  tunnelled("a proxy that takes the connection and never answers", "{mute proxy}", {},
            connect_limit,
            "The proxy in https_proxy, {mute proxy}, took the connection but made none to {host} "
            "in time: {host} or the network beyond the proxy may be out of service; try again "
            "later, or check the proxy's settings.",
            "connect");
  tunnelled("a tunnel made to a server that never answers", "http://{tunnel}", "{mute}",
            connect_limit,
            "The proxy in https_proxy, http://{tunnel}, connected to 127.0.0.1, but 127.0.0.1 "
            "never answered: the server may be out of service; try again later.",
            "connect");
  // "?" puts the path that follows in the query, which /silent ignores.
  tunnelled("a stall after the tunnel was made", "http://{tunnel}", "{tls}/silent?",
            "the server sent no data for {limit}", "127.0.0.1 stopped answering: " + offline,
            "stall");
  tunnelled("a proxy that asks for a password", "http://407:secret@{tunnel}", {},
            "the proxy answered the request for a tunnel with status 407",
            "The proxy in https_proxy, http://407@{tunnel}, asks for a user name and password "
            "(status 407): give them in https_proxy (http://user:password@proxy:port), or check "
            "the proxy's settings.");
  tunnelled("a proxy that cannot reach the server", "http://502:secret@{tunnel}", {}, "+",
            "The proxy in https_proxy, http://502@{tunnel}, could not reach {host} (status 502): "
            "{host} or the network beyond the proxy is out of service; try again later.");
  // The proxy decided for each request is the one libcurl uses: libcurl's own reading of
  // no_proxy takes 0.0.0.0/0 for the one address 0.0.0.0, and a redirect to a host that
  // no_proxy leaves in goes through the proxy.
  QTest::newRow("image: no_proxy 0.0.0.0/0 leaves the proxy out")
      << QString("{tls}" + catalogue) << good << QStringList() << QString()
      << QStringList{"https_proxy={refusing proxy}", "no_proxy=0.0.0.0/0"} << QString() << 0;
  QTest::newRow("image: redirected to a host that no_proxy leaves in")
      << QString("{tls}" + catalogue) << "{tls}/redirect -> {localhost}/images/good.bin"
      << QStringList{download_failed + "+", no_path}
      << "The proxy in https_proxy, {refusing proxy}, refused to connect to localhost (status "
         "403): check the proxy's settings, or unset https_proxy to connect directly."
      << QStringList{"https_proxy={refusing proxy}", "no_proxy=127.0.0.1"} << QString() << 0;
  QTest::newRow("image: through a proxy with a password, a tunnel for each GET")
      << QString("{tls}" + catalogue) << good << QStringList() << QString()
      << QStringList{"https_proxy=http://user:secret@{tunnel}"} << QString() << 0;

  const auto each = [&](const char* fault, const QString& path, const QString& reason,
                        const QString& catalogue_advice, const QString& image_advice,
                        const QString& limit = {}) {
    QTest::addRow("catalogue: %s", fault)
        << QString("{tls}" + path) << good
        << QStringList{fetch_failed + waited(QString(reason).replace("{what}", "catalogue"), limit,
                                             catalogue_wait),
                       not_found}
        << board_not_looked_up + catalogue_advice << QStringList() << limit
        << ms(limit, catalogue_wait);
    QTest::addRow("image: %s", fault)
        << QString("{tls}" + catalogue) << QString("{tls}" + path)
        << QStringList{download_failed +
                           waited(QString(reason).replace("{what}", "image"), limit, image_wait),
                       no_path}
        << image_advice << QStringList() << limit << ms(limit, image_wait);
  };
  const QString not_https = QStringLiteral(
      "the server redirected the {what} to an address that is not https, which is refused");
  const QString stopped = "127.0.0.1 stopped answering: " + offline;
  const QString redirected =
      "127.0.0.1 redirected the request where it may not be followed: " + makers_side;
  each("reply that never comes", "/silent", "the server sent no data for {limit}", stopped, stopped,
       "stall");
  each("body that stops midway", "/stall", "the server sent no data for {limit}", stopped, stopped,
       "stall");
  const QString broke_off = "The connection to 127.0.0.1 broke off: " + offline;
  each("body cut midway", "/cut/100000", "+", broke_off, broke_off);
  each("redirect loop", "/loop",
       "the server redirected the {what} more than 5 times, which is taken for a loop", redirected,
       redirected);
  each("redirect to a file: URL", "/redirect -> file:///etc/passwd", not_https, redirected,
       redirected);
  each("redirect to an ftp: URL", "/redirect -> ftp://127.0.0.1/firmware.bin", not_https,
       redirected, redirected);
  // The reason names the status, whatever else libcurl says with it.
  for (const int status : {403, 404, 500, 503}) {
    const QString code = QString::number(status);
    const QString advice =
        status == 403
            ? "127.0.0.1 refuses the request (status 403): nothing on your side can "
              "change that; try again later, or tell the maker."
            : "127.0.0.1 has a fault of its own (status " + code + "): try again in a few minutes.";
    each(qPrintable("status " + code), "/status/" + code, "*" + code + "*",
         status == 404 ? "The maker's server 127.0.0.1 has no catalogue at its address (status "
                         "404): " +
                             makers_side
                       : advice,
         status == 404 ? "127.0.0.1 has no image at the address that the catalogue gives for "
                         "NodeMCU (status 404): the catalogue's entry is at fault, on the maker's "
                         "side, and nothing on your side needs to change; tell the maker."
                       : advice);
  }

  // No ESP8266 holds more than 16 MiB. One server announces a gigabyte and sends one byte;
  // the other sends 64 MiB, standing for a stream without end, with no length declared.
  const QString too_large =
      download_failed + "the image is larger than 16 MiB, which no ESP8266 can hold";
  QTest::newRow("image: a gigabyte announced")
      << QString("{tls}" + catalogue) << "{tls}/stall/1073741824" << QStringList{too_large, no_path}
      << entry_at_fault << QStringList() << QString() << 0;
  QTest::newRow("image: 64 MiB streamed, no length announced")
      << QString("{tls}" + catalogue) << "{tls}/chunked/67108864" << QStringList{too_large, no_path}
      << entry_at_fault << QStringList() << QString() << 0;
  QTest::newRow("image: http redirected to https")
      << QString("{tls}" + catalogue) << "{plain}/redirect -> {tls}/images/good.bin"
      << QStringList() << QString() << QStringList() << QString() << 0;
  QTest::newRow("image: https redirected to http")
      << QString("{tls}" + catalogue) << "{tls}/redirect -> {plain}/images/good.bin"
      << QStringList{download_failed + QString(not_https).replace("{what}", "image"), no_path}
      << redirected << QStringList() << QString() << 0;
  // A network that asks the user to sign in first answers an http request with a redirect to
  // its own page, over http.
  QTest::newRow("catalogue: http redirected to an http page")
      << QString("{plain}/redirect -> {plain}/sign-in.html") << good
      << QStringList{fetch_failed + QString(not_https).replace("{what}", "catalogue"), not_found}
      << board_not_looked_up +
             "127.0.0.1 redirected the catalogue's request to a plain http page, as a network "
             "that asks you to sign in first does: open any web page in a browser, sign in, then "
             "flash again."
      << QStringList() << QString() << 0;
  // A server that limits how often it is asked says how long to wait, or not.
  const QString limits = "127.0.0.1 limits how often it is asked, and has been asked too often "
                         "(status 429): wait ";
  each("status 429", "/status/429", "*429*", limits + "a few minutes, then flash again.",
       limits + "a few minutes, then flash again.");
  each("status 429, Retry-After in seconds", "/status/429?retry-after=120", "*429*",
       limits + "2 minutes, as it asks, then flash again.",
       limits + "2 minutes, as it asks, then flash again.");
  QTest::newRow("catalogue: https redirected to http")
      << QString("{tls}/redirect -> {plain}" + catalogue) << good
      << QStringList{fetch_failed + QString(not_https).replace("{what}", "catalogue"), not_found}
      << board_not_looked_up + redirected << QStringList() << QString() << 0;
}

void TestFaults::network_faults() {
  QFETCH(QString, catalogue_url);
  QFETCH(QString, image_url);
  QFETCH(QStringList, boxes);
  QFETCH(QString, advice);
  QFETCH(QStringList, proxy);
  QFETCH(QString, limit);
  QFETCH(int, limit_ms);
  server_.put_catalogue(catalogue_json("NodeMCU", QJsonObject{{"url", resolve(image_url)}}));
  RunContext run = context();
  run.network.catalogue_url = resolve(catalogue_url);
  // The built-in limits are 30 s and 60 s. The one a row waits out is short; the other is long
  // enough that no row meets it.
  const std::chrono::milliseconds short_limit(limit_ms), long_limit(10000);
  run.network.connect_timeout = limit == "connect" ? short_limit : long_limit;
  run.network.stall_timeout = limit == "stall" ? short_limit : long_limit;
  // The proxy is the environment's, as libcurl takes it.
  ProxyVariables variables;
  for (const QString& setting : proxy)
    variables.set(setting.section('=', 0, 0), resolve(setting.section('=', 1)));

  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), run);

  QVERIFY2(boxes_match(recorder_.boxes(), boxes), qPrintable(recorder_.boxes().join('\n')));
  check_run_shape();
  QCOMPARE(stand_in_.starts(), advice.isEmpty() ? 1 : 0);
  if (advice.isEmpty()) {
    QCOMPARE(read_file(temp_.filePath(QStringLiteral("firmware.bin"))), image);
    return;
  }
  check_advice(resolve(advice));
}

void TestFaults::catalogue_faults_data() {
  QTest::addColumn<QByteArray>("catalogue"); // {image} stands for the good image's URL
  QTest::addColumn<QString>("board");
  QTest::addColumn<QStringList>("boxes");
  QTest::addColumn<QString>("advice"); // may use * and +; empty with no boxes: the tool runs

  const QString entry_for = QStringLiteral("Error: The catalogue's entry for \"NodeMCU\" ");
  const QString not_web = entry_for + "has a \"url\" that is not an http or https address.";
  const auto catalogue_fails = [](const QString& reason) {
    return QStringList{fetch_failed + reason, not_found};
  };
  const QString damaged =
      board_not_looked_up + "The catalogue from 127.0.0.1 is damaged: " + makers_side;
  const QString entry_faulty =
      QStringLiteral("The fault is in the maker's catalogue: try again later, or tell the maker.");
  const QString no_firmware =
      "The catalogue lists \"NodeMCU\" without any firmware: " + makers_side;

  // A network that asks the user to sign in first answers with its own page.
  QTest::newRow("a web page sent with 200")
      << QByteArray("<html><body>Sign in to use the Wi-Fi</body></html>") << "NodeMCU"
      << catalogue_fails("the catalogue is not valid JSON (* at byte *)")
      << board_not_looked_up +
             "127.0.0.1 answered with a web page, not the catalogue, as a network that asks you "
             "to sign in first does: open any web page in a browser, sign in, then flash again.";
  QTest::newRow("empty body") << QByteArray() << "NodeMCU"
                              << catalogue_fails("the catalogue is not valid JSON (* at byte *)")
                              << damaged;
  QTest::newRow("JSON cut short") << QByteArray(R"({"NodeMCU": {"url": "ht)") << "NodeMCU"
                                  << catalogue_fails(
                                         "the catalogue is not valid JSON (* at byte *)")
                                  << damaged;
  for (const char* top : {R"([{"NodeMCU": {"url": "{image}"}}])", R"("NodeMCU")", "42", "null"})
    QTest::addRow("top level is %s", top)
        << QByteArray(top) << "NodeMCU" << catalogue_fails("the catalogue is *") << damaged;

  for (const char* entry : {"[1]", R"("{image}")", "3", "true"})
    QTest::addRow("entry is %s", entry)
        << QByteArray(R"({"NodeMCU": )") + entry + "}"
        << "NodeMCU" << QStringList{entry_for + "is not an object."} << entry_faulty;
  for (const char* empty : {"{}", "[]", R"("")", "0", "false", "null"})
    QTest::addRow("entry is the empty %s", empty)
        << QByteArray(R"({"NodeMCU": )") + empty + "}"
        << "NodeMCU" << QStringList{not_found} << no_firmware;

  QTest::newRow("url missing") << QByteArray(R"({"NodeMCU": {"chip": "esp8266"}})") << "NodeMCU"
                               << QStringList{entry_for + "has no \"url\"."} << entry_faulty;
  for (const char* url : {"", "firmware.bin", "127.0.0.1/images/good.bin", "ftp://127.0.0.1/a.bin",
                          "file:///etc/passwd", "https://", "javascript:alert(1)"})
    QTest::addRow("url \"%s\"", url) << QByteArray(R"({"NodeMCU": {"url": ")") + url + "\"}}"
                                     << "NodeMCU" << QStringList{not_web} << entry_faulty;
  for (const char* value : {"12", R"({"href": "{image}"})", "null", "[\"{image}\"]"})
    QTest::addRow("url is %s", value)
        << QByteArray(R"({"NodeMCU": {"url": )") + value + "}}"
        << "NodeMCU" << QStringList{entry_for + "has a \"url\" that is not text."} << entry_faulty;
  QTest::newRow("flash_size is a number")
      << QByteArray(R"({"NodeMCU": {"url": "{image}", "flash_size": 4}})") << "NodeMCU"
      << QStringList{entry_for + "has a \"flash_size\" that is not text."} << entry_faulty;
  QTest::newRow("chip is an object")
      << QByteArray(R"({"NodeMCU": {"url": "{image}", "chip": {"name": "esp8266"}}})") << "NodeMCU"
      << QStringList{entry_for + "has a \"chip\" that is not text."} << entry_faulty;

  // A SHA-256 that the catalogue gives, in either case, is the image's or the image is refused.
  const auto with_sum = [](const QByteArray& sum) {
    return QByteArray(R"({"NodeMCU": {"url": "{image}", "sha256": )") + sum + "}}";
  };
  const QByteArray sum = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex();
  QTest::newRow("sha256 of the image")
      << with_sum('"' + sum + '"') << "NodeMCU" << QStringList() << QString();
  QTest::newRow("sha256 of the image in upper case")
      << with_sum('"' + sum.toUpper() + '"') << "NodeMCU" << QStringList() << QString();
  const QByteArray other = QCryptographicHash::hash("another image", QCryptographicHash::Sha256);
  QTest::newRow("sha256 of another image")
      << with_sum('"' + other.toHex().toUpper() + '"') << "NodeMCU"
      << QStringList{download_failed + "the file at " + server_.url("/images/good.bin") +
                         " is not the one that the catalogue names: its SHA-256 is " + sum +
                         ", but the catalogue gives " + other.toHex(),
                     no_path}
      << entry_at_fault;
  for (const QByteArray& malformed :
       {'"' + sum.chopped(1) + '"', '"' + sum + "0\"", "\" " + sum + "\"", "\"g" + sum.mid(1) + '"',
        "\"sha256:" + sum.mid(7) + '"', QByteArray(R"("")")})
    QTest::addRow("sha256 %s", malformed.constData())
        << with_sum(malformed) << "NodeMCU"
        << QStringList{entry_for + "has a \"sha256\" that is not 64 hexadecimal digits."}
        << entry_faulty;
  for (const char* value : {"null", "42", R"(["sum"])"})
    QTest::addRow("sha256 is %s", value)
        << with_sum(value) << "NodeMCU"
        << QStringList{entry_for + "has a \"sha256\" that is not text."} << entry_faulty;

  const int depth = 100000;
  QTest::newRow("100,000 brackets deep")
      << QByteArray(depth, '[') + QByteArray(depth, ']') << "NodeMCU"
      << catalogue_fails("the catalogue is not valid JSON (* at byte *)") << damaged;
  QTest::newRow("entry 100,000 objects deep")
      << QByteArray(R"({"NodeMCU": )") + QByteArray(depth, '{').replace("{", R"({"a":)") + "1" +
             QByteArray(depth, '}') + "}"
      << "NodeMCU" << catalogue_fails("the catalogue is not valid JSON (* at byte *)") << damaged;

  // Large but within reason: parsed, and the run goes on.
  const QByteArray padding = QByteArray(50 * 1000 * 1000, 'p');
  QTest::newRow("50 MB catalogue")
      << QByteArray(R"({"padding": ")") + padding + R"(", "NodeMCU": {"url": "{image}"}})"
      << "NodeMCU" << QStringList() << QString();
  QTest::newRow("catalogue larger than anybody's")
      << QByteArray(R"({"padding": ")") + QByteArray(65 * 1024 * 1024, 'p') +
             R"(", "NodeMCU": {"url": "{image}"}})"
      << "NodeMCU"
      << catalogue_fails("the catalogue is larger than 64 MiB, which no catalogue should be")
      << damaged;

  // The catalogue is looked up as typed; a name that differs only in case or in white space is
  // named in the advice.
  const QByteArray boards =
      R"({"NodeMCU": {"url": "{image}"}, "Wemos D1 Mini": {"url": "{image}"},)"
      R"( "Wemos D1": {"url": "{image}"}, "Velkor Lookout": {}})";
  QTest::newRow("a board name typed in another case")
      << boards << "nodemcu" << QStringList{not_found}
      << "The catalogue spells it \"NodeMCU\": pick that entry or type it so.";
  QTest::newRow("a board name typed with other spaces")
      << boards << "Wemos  D1mini " << QStringList{not_found}
      << "The catalogue spells it \"Wemos D1 Mini\": pick that entry or type it so.";
  QTest::newRow("a board the catalogue lacks")
      << boards << "Velkor Pill Minder" << QStringList{not_found}
      << "The catalogue has no board \"Velkor Pill Minder\": pick a board from the list.";
  QTest::newRow("a board the catalogue lists without firmware")
      << boards << "Velkor Lookout" << QStringList{not_found}
      << "The catalogue lists \"Velkor Lookout\" without any firmware: " + makers_side;
  QTest::newRow("no board named") << boards << "" << QStringList{not_found}
                                  << "No board was named: pick one in the board list, then flash "
                                     "again.";
  const QString odd =
      QStringLiteral("Velkor \"Lookout\" \\ $(touch x); `id` | rm -rf ~ & *\t\u00e9\u2603");
  QTest::newRow("board name special in JSON and in a shell")
      << catalogue_json(odd, QJsonObject{{"url", "{image}"}}) << odd << QStringList() << QString();
  QTest::newRow("only the exact spelling matches")
      << catalogue_json(odd, QJsonObject{{"url", "{image}"}}) << odd.trimmed() + " "
      << QStringList{not_found}
      << "The catalogue spells it \"" + QString(odd).replace('\t', QChar(0xfffd)) +
             "\": pick that entry or type it so."; // quoted in printable characters
}

void TestFaults::catalogue_faults() {
  QFETCH(QByteArray, catalogue);
  QFETCH(QString, board);
  QFETCH(QStringList, boxes);
  QFETCH(QString, advice);
  server_.put_catalogue(catalogue.replace("{image}", server_.url("/images/good.bin").toUtf8()));

  flash_firmware(board, QStringLiteral("/dev/ttyUSB0"), context());

  QVERIFY2(boxes_match(recorder_.boxes(), boxes), qPrintable(recorder_.boxes().join('\n')));
  check_run_shape();
  QCOMPARE(stand_in_.starts(), boxes.isEmpty() ? 1 : 0);
  // The entry's faults are told before anything is downloaded.
  if (boxes.value(0).startsWith(QLatin1String("Error: The catalogue's entry")))
    QCOMPARE(recorder_.appended().filter(QStringLiteral("Downloading the image")), QStringList());
  if (!boxes.isEmpty())
    check_advice(advice);
}

// A build from a clone: its placeholder address is never looked up, and the advice says how to
// build with the maker's.
void TestFaults::placeholder_catalogue_address() {
  RunContext run = context();
  run.network.catalogue_url =
      QStringLiteral("https://firmware.velkor.example/firmware/node/firmware-mapping.json");

  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), run);

  QCOMPARE(recorder_.boxes(),
           (QStringList{fetch_failed + "this build has no catalogue address", not_found}));
  QCOMPARE(stand_in_.starts(), 0);
  QVERIFY2(!recorder_.appended().join(QString()).contains(QLatin1String("Fetching")),
           qPrintable(recorder_.appended().join(QString())));
  check_advice(board_not_looked_up +
               "This build has no catalogue address, only the placeholder "
               "firmware.velkor.example: build it with the maker's address, given to CMake as "
               "FLASHER_CATALOGUE_URL (for example FLASHER_CATALOGUE_URL=https://... ./setup.sh "
               "run).");
}

void TestFaults::image_file_faults_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("reason");
  QTest::addColumn<QByteArray>("left_behind"); // what firmware.bin holds afterwards, if a file

  QTest::newRow("link to a file of the user's")
      << "link"
      << "it is a symbolic link, which is not followed" << QByteArray();
  QTest::newRow("link to a missing file")
      << "dangling link"
      << "it is a symbolic link, which is not followed" << QByteArray();
  QTest::newRow("directory") << "directory"
                             << "Is a directory" << QByteArray();
  QTest::newRow("no room left") << "full"
                                << "No space left on device" << QByteArray("*");
  QTest::newRow("no write permission") << "read-only"
                                       << "+" << QByteArray();
}

void TestFaults::image_file_faults() {
  QFETCH(QString, kind);
  QFETCH(QString, reason);
  QFETCH(QByteArray, left_behind);
  const QString folder = temp_.filePath(QStringLiteral("tmp-") + QTest::currentDataTag());
  QVERIFY(QDir().mkpath(folder));
  const QString path = QDir(folder).filePath(QStringLiteral("firmware.bin"));
  const QString own_file = temp_.filePath(QStringLiteral("own-file"));
  const QString missing = temp_.filePath(QStringLiteral("missing"));
  write_file(own_file, "the user's own file");
  const bool root = ::geteuid() == 0;
  const auto mount_tmpfs = [&](unsigned long flags, const char* options) {
    if (!root)
      return false;
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", flags, options) != 0)
      return false;
    mounted_ = folder;
    return true;
  };

  if (kind == "link")
    QVERIFY(QFile::link(own_file, path));
  else if (kind == "dangling link")
    QVERIFY(QFile::link(missing, path));
  else if (kind == "directory")
    QVERIFY(QDir().mkdir(path));
  else if (kind == "full") {
    if (!mount_tmpfs(0, "size=64k,mode=0700"))
      QSKIP("a small file system needs root and leave to mount one");
    server_.put(QStringLiteral("/images/big.bin"), firmware_image(1024 * 1024));
  } else if (kind == "read-only") {
    // Root writes through any permission bits, so for root the folder is a read-only mount.
    if (root ? !mount_tmpfs(MS_RDONLY, "")
             : !QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner))
      QSKIP("no way to make a read-only folder here");
  }
  const QString image_path = kind == "full" ? "/images/big.bin" : "/images/good.bin";
  server_.put_catalogue(catalogue_json("NodeMCU", QJsonObject{{"url", server_.url(image_path)}}));
  RunContext run = context();
  run.temp_dir = folder;

  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), run);

  QVERIFY2(boxes_match(recorder_.boxes(),
                       {download_failed + "cannot write " + path + ": " + reason, no_path}),
           qPrintable(recorder_.boxes().join('\n')));
  check_run_shape();
  // The box says what is wrong on this computer; no advice about the network follows.
  check_advice({});
  QCOMPARE(stand_in_.starts(), 0);
  QCOMPARE(read_file(own_file), QByteArray("the user's own file"));
  QVERIFY(!QFileInfo::exists(missing));
  if (left_behind == "*") // a part of the image, as much as there was room for
    QVERIFY(QFileInfo(path).size() > 0 && QFileInfo(path).size() < 1024 * 1024);
  else if (!left_behind.isEmpty())
    QCOMPARE(read_file(path), left_behind);
  QFile::setPermissions(folder,
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

namespace {

// What the output area receives of a line of one-byte characters: the whole line when it is no
// longer than the reader's bound, else pieces of that length as they come, the last with the
// line end.
QStringList as_received(const QByteArray& line) {
  QStringList pieces;
  for (qsizetype at = 0; at < line.size(); at += LineReader::longest_piece)
    pieces.append(QString::fromLatin1(line.mid(at, LineReader::longest_piece)));
  if (pieces.size() > 1 && pieces.last() == QLatin1String("\n"))
    pieces[pieces.size() - 2] += pieces.takeLast();
  return pieces;
}

} // namespace

void TestFaults::tool_faults_data() {
  QTest::addColumn<QByteArray>("output");
  QTest::addColumn<QStringList>("environment"); // NAME=value for the stand-in
  QTest::addColumn<QStringList>("lines");       // what the output area receives from the tool
  QTest::addColumn<QStringList>("progress");    // the bar's values after the start
  QTest::addColumn<QString>("closing");         // the program's own line after them

  // Status 0 is a success only where the output shows the write.
  const QString no_write = no_write_line(QStringLiteral("esptool.py"));

  const QString fatal = QStringLiteral(
      "A fatal error occurred: Could not open /dev/ttyUSB0, the port doesn't exist\n");
  QTest::newRow("exits at once with an error")
      << fatal.toUtf8() << QStringList{"STANDIN_EXIT_CODE=2"} << QStringList{fatal} << QStringList()
      << "esptool.py failed (exit status 2): Could not open /dev/ttyUSB0, the port doesn't exist.";
  QTest::newRow("killed by a signal midway")
      << QByteArray("Writing at 0x00040000... (25 %)\n")
      << QStringList{QStringLiteral("STANDIN_SIGNAL=%1").arg(SIGKILL)}
      << QStringList{"Writing at 0x00040000... (25 %)\n"} << QStringList{"25"}
      << "esptool.py was ended by signal 9 (Killed).";
  QTest::newRow("ends itself with SIGSEGV")
      << QByteArray("Connecting...\n")
      << QStringList{QStringLiteral("STANDIN_SIGNAL=%1").arg(SIGSEGV)}
      << QStringList{"Connecting...\n"} << QStringList()
      << "esptool.py was ended by signal 11 (Segmentation fault).";
  // A failure that has advice, then status 0: the advice would only mislead.
  const QString silent = QStringLiteral(
      "A fatal error occurred: Failed to connect to ESP8266: No serial data received.\n");
  QTest::newRow("a failure with advice, then status 0")
      << silent.toUtf8() << QStringList() << QStringList{silent} << QStringList() << no_write;
  const QStringList usage = {"esptool.py v4.12.0\n",
                             "usage: esptool [-h] [--chip {auto,esp8266}] [--port PORT]\n",
                             "               {write_flash,read_flash} ...\n"};
  QTest::newRow("its version and usage, then status 0")
      << usage.join(QString()).toUtf8() << QStringList() << usage << QStringList() << no_write;
  const QStringList wrote = {"Writing at 0x00000000... (100 %)\n",
                             "Wrote 4096 bytes (139 compressed) at 0x00000000 in 0.1 seconds "
                             "(effective 327.6 kbit/s)...\n"};
  QTest::newRow("the write, not verified")
      << wrote.join(QString()).toUtf8() << QStringList() << wrote << QStringList{"0"}
      << success_line(QStringLiteral("NodeMCU"), image.size(), false);
  QTest::newRow("the write verified, its line alone")
      << QByteArray("Hash of data verified.\n") << QStringList()
      << QStringList{"Hash of data verified.\n"} << QStringList()
      << success_line(QStringLiteral("NodeMCU"), image.size(), true);
  QTest::newRow("writes nothing") << QByteArray() << QStringList() << QStringList() << QStringList()
                                  << no_write;
  QTest::newRow("Done, then 50 MB on standard error")
      << QByteArray("Done\n") << QStringList{"STANDIN_STDERR_BYTES=50000000"}
      << QStringList{"Done\n"} << QStringList() << no_write;
  QTest::newRow("Done, then 10 MB more")
      << QByteArray("Done\n") << QStringList{"STANDIN_AFTER_BYTES=10000000"}
      << QStringList{"Done\n"} << QStringList() << no_write;
  QTest::newRow("Done, then a failure")
      << QByteArray("Done\nA fatal error occurred: not shown\n")
      << QStringList{"STANDIN_EXIT_CODE=1"} << QStringList{"Done\n"} << QStringList()
      << "esptool.py failed (exit status 1); its messages above say why.";
  const QByteArray long_line = QByteArray(8 * 1024 * 1024, 'x') + " Writing at 0x80000\n";
  QTest::newRow("one 8 MiB line") << long_line << QStringList() << as_received(long_line)
                                  << QStringList{"50"} << no_write;
  QTest::newRow("bytes not valid in the system's encoding")
      << QByteArray("\xff\xfe Writing at 0x00080000 \x80\x00 ok\n", 31) << QStringList()
      << QStringList{QStringLiteral("\ufffd\ufffd Writing at 0x00080000 \ufffd") + QChar(0) +
                     " ok\n"}
      << QStringList{"50"} << no_write;
  const QByteArray huge = "Writing at 0x" + QByteArray(30, 'f') + "... (100 %)\n";
  QTest::newRow("thirty hex digits")
      << huge << QStringList() << QStringList{huge} << QStringList{"1.26765e+32"} << no_write;
  const QByteArray endless = "Writing at 0x" + QByteArray(100000, '9') + "\n";
  QTest::newRow("a hundred thousand hex digits")
      << endless << QStringList() << as_received(endless) << QStringList{"inf"} << no_write;
}

void TestFaults::tool_faults() {
  QFETCH(QByteArray, output);
  QFETCH(QStringList, environment);
  QFETCH(QStringList, lines);
  QFETCH(QStringList, progress);
  QFETCH(QString, closing);
  stand_in_.play(output);
  for (const QString& setting : environment)
    StandIn::set(qPrintable(setting.section('=', 0, 0)), setting.section('=', 1).toUtf8());
  put_good_catalogue();

  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), context());

  // No box: the tool's own lines, and the program's own line after them, are the report.
  QCOMPARE(recorder_.boxes(), QStringList());
  check_run_shape();
  lines.append(closing + '\n');
  QCOMPARE(recorder_.appended(), lines_before_the_tool(image.size()) + lines);
  // The first value is the run's own 0 at its start; the program's line does not move the bar.
  QCOMPARE(recorder_.entries(QLatin1String("progress ")).mid(1), progress);
  QCOMPARE(standard_error_->text(), closing.toUtf8() + '\n');
  QCOMPARE(stand_in_.starts(), 1);
  QVERIFY(stand_in_.has_exited());
}

void TestFaults::another_users_image_file_is_left_alone() {
  // Whoever flashed first on this computer owns the shared firmware.bin; the next user flashes
  // all the same, from a folder of their own.
  if (::geteuid() != 0)
    QSKIP("only root can make a file that belongs to another user");
  const QString foreign = temp_.filePath(QStringLiteral("firmware.bin"));
  write_file(foreign, "not yours");
  QCOMPARE(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
  const std::optional<QByteArray> cache_home = qEnvironmentVariableIsSet("XDG_CACHE_HOME")
                                                   ? std::optional(qgetenv("XDG_CACHE_HOME"))
                                                   : std::nullopt;
  qputenv("XDG_CACHE_HOME", QFile::encodeName(temp_.filePath(QStringLiteral("cache"))));
  put_good_catalogue();
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), context());
  if (cache_home)
    qputenv("XDG_CACHE_HOME", *cache_home);
  else
    qunsetenv("XDG_CACHE_HOME");

  QCOMPARE(recorder_.boxes(), QStringList());
  check_run_shape();
  const QString own = temp_.filePath(QStringLiteral("cache/velkor-flasher/firmware.bin"));
  QCOMPARE(stand_in_.record().value("argv").toVariant().toStringList().value(14), own);
  QCOMPARE(read_file(own), image);
  QCOMPARE(read_file(foreign), QByteArray("not yours"));
}

void TestFaults::command_line_elements_reach_the_tool_untouched() {
  // No shell ever sees the port name or the entry's values, so nothing in them is run.
  const QString port = QStringLiteral("/dev/ttyUSB0; touch $(echo pwned) `touch pwned` > pwned");
  const QString mode = QStringLiteral("qio' && touch pwned '");
  server_.put_catalogue(catalogue_json(
      "NodeMCU", QJsonObject{{"url", server_.url("/images/good.bin")}, {"flash_mode", mode}}));
  const QString cwd = QDir::currentPath();
  QVERIFY(QDir::setCurrent(temp_.path()));
  flash_firmware(QStringLiteral("NodeMCU"), port, context());
  QVERIFY(QDir::setCurrent(cwd));
  const QStringList argv = stand_in_.record().value("argv").toVariant().toStringList();
  QCOMPARE(argv.size(), 15);
  QCOMPARE(argv.at(1), port);
  QCOMPARE(argv.at(10), mode);
  QVERIFY(!QFileInfo::exists(temp_.filePath(QStringLiteral("pwned"))));
}

QTEST_GUILESS_MAIN(TestFaults)
#include "test_faults.moc"
