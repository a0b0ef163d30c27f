// The catalogue and the download against a real HTTPS server on 127.0.0.1 with its own CA.
#include "firmware_source.h"
#include "fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray pattern(int size) {
  QByteArray bytes;
  bytes.reserve(size);
  for (int i = 0; i < size; ++i)
    bytes.append(static_cast<char>(i % 256));
  return bytes;
}

} // namespace

class TestFirmwareSource : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();
  void init();

  void catalogue_entry_found();
  void catalogue_without_the_board_shows_no_box();
  void catalogue_failures_data();
  void catalogue_failures();

  void download_streams_the_image();
  void download_of_an_empty_body();
  void second_download_replaces_the_first();
  void download_error_status_leaves_earlier_image();
  void download_cut_midway_leaves_a_partial_file();
  void download_follows_redirects_to_https();
  void download_stops_past_16_mib_data();
  void download_stops_past_16_mib();
  void download_refusals_data();
  void download_refusals();
  void stalled_server_gives_up();
  void image_path_that_is_not_ours_data();
  void image_path_that_is_not_ours();
  void earlier_image_of_ours_is_kept_private();

private:
  SourceContext context();

  HttpsServer server_;
  Recorder recorder_;
  QTemporaryDir temp_;
};

SourceContext TestFirmwareSource::context() {
  return {.show_error = recorder_.operations().show_error,
          .network = server_.network(),
          .temp_dir = temp_.path()};
}

void TestFirmwareSource::initTestCase() {
  const QString problem = server_.start();
  QVERIFY2(problem.isEmpty(), qPrintable(problem));
  QVERIFY(temp_.isValid());
}

void TestFirmwareSource::init() {
  recorder_.clear();
  QFile::remove(temp_.filePath(QStringLiteral("firmware.bin")));
}

void TestFirmwareSource::catalogue_entry_found() {
  server_.put_catalogue(R"({"NodeMCU":{"url":"https://example.invalid/n.bin","chip":"esp8266"},)"
                        R"("Wemos D1":{"url":"w"}})");
  const auto entry = get_firmware_data(QStringLiteral("NodeMCU"), context());
  QVERIFY(entry);
  QCOMPARE(entry->toObject().value("url").toString(),
           QStringLiteral("https://example.invalid/n.bin"));
  QVERIFY(recorder_.log().isEmpty());
}

void TestFirmwareSource::catalogue_without_the_board_shows_no_box() {
  server_.put_catalogue(R"({"NodeMCU":{"url":"u"},"Wemos D1":{}})");
  for (const char* board : {"Velkor Lookout", "Wemos D1", "nodemcu", ""}) {
    QVERIFY2(!get_firmware_data(QString::fromUtf8(board), context()), board);
    QVERIFY2(recorder_.log().isEmpty(), board);
  }
}

void TestFirmwareSource::catalogue_failures_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QByteArray>("body"); // the catalogue's body, when path is its own
  QTest::addColumn<bool>("trust_other_ca");
  QTest::addColumn<QString>("reason"); // * and + where a library's words go (see matches())

  const QString catalogue = QStringLiteral("/firmware/node/firmware-mapping.json");
  QTest::newRow("404") << "/status/404" << QByteArray() << false << "*404*";
  QTest::newRow("500") << "/status/500" << QByteArray() << false << "*500*";
  QTest::newRow("untrusted certificate") << catalogue << QByteArray("{}") << true << "+";
  QTest::newRow("broken transfer") << "/cut/1000" << QByteArray() << false << "+";
  QTest::newRow("redirect down to plain http")
      << "/redirect?to=http%3A%2F%2F127.0.0.1%3A9%2Fa.json" << QByteArray() << false
      << "the server redirected the download to an address that is not https, which is refused";
  QTest::newRow("not JSON") << catalogue << QByteArray("<html>oops</html>") << false
                            << "the catalogue is not valid JSON (+ at byte 1)";
  QTest::newRow("top level not an object")
      << catalogue << QByteArray("[1,2]") << false << "the catalogue is not a JSON object";
}

void TestFirmwareSource::catalogue_failures() {
  QFETCH(QString, path);
  QFETCH(QByteArray, body);
  QFETCH(bool, trust_other_ca);
  QFETCH(QString, reason);
  if (!body.isEmpty())
    server_.put_catalogue(body);
  SourceContext run = context();
  run.network.catalogue_url = server_.url(path);
  if (trust_other_ca)
    run.network.ca_file = server_.other_ca_file();
  QVERIFY(!get_firmware_data(QStringLiteral("NodeMCU"), run));
  const QStringList boxes = recorder_.boxes();
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(matches(boxes[0], "Error: Failed to retrieve firmware data: " + reason),
           qPrintable(boxes[0]));
}

void TestFirmwareSource::download_streams_the_image() {
  // Many receive buffers' worth, in pieces.
  const int size = 3 * 1024 * 1024 + 17;
  const auto path =
      download_firmware(server_.url(QStringLiteral("/bytes/%1").arg(size)), context());
  QCOMPARE(path, temp_.filePath(QStringLiteral("firmware.bin")));
  QVERIFY(recorder_.log().isEmpty());
  QCOMPARE(read_file(*path), pattern(size));
}

void TestFirmwareSource::download_of_an_empty_body() {
  const auto path = download_firmware(server_.url(QStringLiteral("/bytes/0")), context());
  QVERIFY(path);
  QVERIFY(QFileInfo(*path).isFile());
  QCOMPARE(QFileInfo(*path).size(), 0);
  QVERIFY(recorder_.log().isEmpty());
  struct stat status {};
  QCOMPARE(::stat(QFile::encodeName(*path).constData(), &status), 0);
  QCOMPARE(status.st_mode & 07777, 0600u); // a new image is its owner's alone
}

void TestFirmwareSource::second_download_replaces_the_first() {
  QVERIFY(download_firmware(server_.url(QStringLiteral("/bytes/50000")), context()));
  const auto path = download_firmware(server_.url(QStringLiteral("/bytes/300")), context());
  QVERIFY(path);
  QCOMPARE(read_file(*path), pattern(300));
}

void TestFirmwareSource::download_error_status_leaves_earlier_image() {
  const QString path = temp_.filePath(QStringLiteral("firmware.bin"));
  write_file(path, "earlier image");
  QVERIFY(!download_firmware(server_.url(QStringLiteral("/status/404")), context()));
  const QStringList boxes = recorder_.boxes();
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(matches(boxes[0], "Download Error: Failed to download firmware: *404*"),
           qPrintable(boxes[0]));
  QCOMPARE(read_file(path), QByteArray("earlier image"));
}

void TestFirmwareSource::download_cut_midway_leaves_a_partial_file() {
  const QString path = temp_.filePath(QStringLiteral("firmware.bin"));
  write_file(path, "earlier image");
  QVERIFY(!download_firmware(server_.url(QStringLiteral("/cut/100000")), context()));
  const QStringList boxes = recorder_.boxes();
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(boxes[0].startsWith("Download Error: Failed to download firmware: "),
           qPrintable(boxes[0]));
  QCOMPARE(read_file(path), pattern(100000));
}

void TestFirmwareSource::download_follows_redirects_to_https() {
  const QString target = server_.url(QStringLiteral("/bytes/1000"));
  const QString once =
      server_.url(QStringLiteral("/redirect?to=") + QUrl::toPercentEncoding(target));
  const QString twice =
      server_.url(QStringLiteral("/redirect?to=") + QUrl::toPercentEncoding(once));
  const auto path = download_firmware(twice, context());
  QVERIFY2(path, qPrintable(recorder_.boxes().join('\n')));
  QCOMPARE(read_file(*path), pattern(1000));
}

void TestFirmwareSource::download_stops_past_16_mib_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("left_behind"); // "image", "earlier image" or "part of the image"

  QTest::newRow("16 MiB, length declared") << "/bytes/16777216"
                                           << "image";
  QTest::newRow("16 MiB, no length declared") << "/chunked/16777216"
                                              << "image";
  // Ten bytes and then silence: only a refusal of the declared length ends it before the
  // stall limit does.
  QTest::newRow("a byte more, length declared") << "/stall/16777217"
                                                << "earlier image";
  QTest::newRow("a byte more, no length declared") << "/chunked/16777217"
                                                   << "part of the image";
}

void TestFirmwareSource::download_stops_past_16_mib() {
  QFETCH(QString, path);
  QFETCH(QString, left_behind);
  const int limit = 16 * 1024 * 1024;
  const QString image = temp_.filePath(QStringLiteral("firmware.bin"));
  write_file(image, "earlier image");
  SourceContext run = context();
  run.network.stall_timeout = std::chrono::seconds(1);

  const auto result = download_firmware(server_.url(path), run);

  const QByteArray written = read_file(image);
  if (left_behind == "image") {
    QCOMPARE(result, image);
    QVERIFY(recorder_.log().isEmpty());
    QCOMPARE(written.size(), limit);
    QVERIFY(written == pattern(limit));
    return;
  }
  QVERIFY(!result);
  QCOMPARE(recorder_.boxes(), QStringList{"Download Error: Failed to download firmware: the image "
                                          "is larger than 16 MiB, which no ESP8266 can hold"});
  if (left_behind == "earlier image") {
    QCOMPARE(written, QByteArray("earlier image"));
  } else {
    QVERIFY2(written.size() > 0 && written.size() <= limit,
             qPrintable(QString::number(written.size())));
    QVERIFY(written == pattern(static_cast<int>(written.size())));
  }
}

void TestFirmwareSource::download_refusals_data() {
  QTest::addColumn<QString>("url");
  QTest::addColumn<bool>("trust_other_ca");
  QTest::addColumn<QString>("reason"); // + where a library's words go (see matches())

  const QString not_web =
      QStringLiteral("the address is not an http or https address, which is refused");
  QTest::newRow("untrusted certificate") << "/bytes/10" << true << "+";
  QTest::newRow("certificate for another host name") << "//localhost/bytes/10" << false << "+";
  QTest::newRow("file URL from the catalogue") << "file:///etc/hostname" << false << not_web;
  QTest::newRow("ftp URL from the catalogue") << "ftp://127.0.0.1/firmware.bin" << false << not_web;
  // libcurl would guess http for it and fetch it.
  QTest::newRow("address without a scheme") << "{host}/bytes/10" << false << not_web;
  QTest::newRow("redirect down to plain http")
      << "/redirect?to=http%3A%2F%2F127.0.0.1%3A9%2Fa.bin" << false
      << "the server redirected the download to an address that is not https, which is refused";
  QTest::newRow("redirect loop")
      << "/loop" << false
      << "the server redirected the download more than 5 times, which is taken for a loop";
  QTest::newRow("empty URL") << "" << false << not_web;
}

void TestFirmwareSource::download_refusals() {
  QFETCH(QString, url);
  QFETCH(bool, trust_other_ca);
  QFETCH(QString, reason);
  const QString path = temp_.filePath(QStringLiteral("firmware.bin"));
  write_file(path, "earlier image");
  SourceContext run = context();
  if (trust_other_ca)
    run.network.ca_file = server_.other_ca_file();
  if (url.startsWith(QLatin1String("//localhost")))
    url = server_.url(url.mid(11))
              .replace(QLatin1String("//127.0.0.1"), QLatin1String("//localhost"));
  else if (url.startsWith('/'))
    url = server_.url(url);
  else if (url.startsWith(QLatin1String("{host}")))
    url = server_.url(url.mid(6)).section(QLatin1String("://"), 1);
  QVERIFY(!download_firmware(url, run));
  const QStringList boxes = recorder_.boxes();
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(matches(boxes[0], "Download Error: Failed to download firmware: " + reason),
           qPrintable(boxes[0]));
  QCOMPARE(read_file(path), QByteArray("earlier image"));
}

void TestFirmwareSource::stalled_server_gives_up() {
  // The built-in limits are 30 s and 60 s; a second keeps the test short.
  SourceContext run = context();
  run.network.stall_timeout = std::chrono::seconds(1);
  run.network.connect_timeout = std::chrono::seconds(1);
  QVERIFY(!download_firmware(server_.url(QStringLiteral("/stall")), run));
  QVERIFY(!download_firmware(server_.url(QStringLiteral("/silent")), run));
  run.network.catalogue_url = server_.mute_url();
  QVERIFY(!get_firmware_data(QStringLiteral("NodeMCU"), run));
  const QString stalled =
      QStringLiteral("Download Error: Failed to download firmware: the server sent no data for "
                     "1 second");
  QCOMPARE(recorder_.boxes(),
           (QStringList{stalled, stalled,
                        "Error: Failed to retrieve firmware data: no connection to the server "
                        "could be made within 1 second"}));
}

void TestFirmwareSource::image_path_that_is_not_ours_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("reason");
  QTest::newRow("symbolic link") << "link"
                                 << "it is a symbolic link, which is not followed";
  QTest::newRow("FIFO, which must not hang the run") << "fifo"
                                                     << "it is not a regular file";
  QTest::newRow("directory") << "directory"
                             << "Is a directory";
  QTest::newRow("another user's file") << "foreign"
                                       << "it belongs to another user";
}

void TestFirmwareSource::image_path_that_is_not_ours() {
  QFETCH(QString, kind);
  QFETCH(QString, reason);
  const QString path = temp_.filePath(QStringLiteral("firmware.bin"));
  const QString target = temp_.filePath(QStringLiteral("target"));
  write_file(target, "not yours");
  const QByteArray native = QFile::encodeName(path);
  if (kind == "link")
    QVERIFY(QFile::link(target, path));
  else if (kind == "fifo")
    QCOMPARE(::mkfifo(native.constData(), 0600), 0);
  else if (kind == "directory")
    QVERIFY(QDir().mkdir(path));
  else if (::geteuid() != 0)
    QSKIP("only root can make a file that belongs to another user");
  else {
    write_file(path, "not yours");
    QCOMPARE(::chown(native.constData(), 65534, 65534), 0);
  }
  QVERIFY(!download_firmware(server_.url(QStringLiteral("/bytes/100")), context()));
  QCOMPARE(recorder_.boxes(),
           QStringList{"Download Error: Failed to download firmware: cannot write " + path + ": " +
                       reason});
  QCOMPARE(read_file(target), QByteArray("not yours"));
  if (kind == "foreign")
    QCOMPARE(read_file(path), QByteArray("not yours"));
  QFile::remove(path);
  QDir().rmdir(path);
}

void TestFirmwareSource::earlier_image_of_ours_is_kept_private() {
  const QString path = temp_.filePath(QStringLiteral("firmware.bin"));
  write_file(path, QByteArray(5000, 'x'));
  QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ReadOther));
  QVERIFY(download_firmware(server_.url(QStringLiteral("/bytes/10")), context()));
  QCOMPARE(read_file(path), pattern(10));
  struct stat status {};
  QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
  QCOMPARE(status.st_mode & 07777, 0600u);
}

QTEST_GUILESS_MAIN(TestFirmwareSource)
#include "test_firmware_source.moc"
