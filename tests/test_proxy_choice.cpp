// The one decision of which proxy a request goes through, as a table: the variables, their
// order and their cases, and no_proxy read as libcurl's documentation gives it. What is decided
// here is what libcurl is told, and what the advice names.
#include "proxy_choice.h"

#include <QTest>

class TestProxyChoice : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void the_proxy_chosen_data();
  void the_proxy_chosen();
  void the_proxy_as_shown_data();
  void the_proxy_as_shown();
};

void TestProxyChoice::the_proxy_chosen_data() {
  QTest::addColumn<QString>("url");
  QTest::addColumn<QStringList>("environment"); // NAME=value
  QTest::addColumn<QString>("proxy");           // NAME=value; empty: none

  const QString https = QStringLiteral("https://firmware.velkor.example/a.bin");
  const QString http = QStringLiteral("http://firmware.velkor.example/a.bin");
  const QString chosen = QStringLiteral("https_proxy=http://p:1");
  const QStringList proxied = {chosen};
  const auto row = [](const char* name, const QString& url, const QStringList& environment,
                      const QString& proxy) { QTest::newRow(name) << url << environment << proxy; };
  const auto no_proxy = [&](const char* name, const QString& url, const QString& list,
                            bool covered) {
    row(name, url, proxied + QStringList{"no_proxy=" + list}, covered ? QString() : chosen);
  };

  row("none set", https, {}, {});
  row("https_proxy for https", https, proxied, chosen);
  row("https_proxy before HTTPS_PROXY", https,
      {"HTTPS_PROXY=http://upper:1", "https_proxy=http://lower:1"}, "https_proxy=http://lower:1");
  row("HTTPS_PROXY when https_proxy is unset", https, {"HTTPS_PROXY=http://upper:1"},
      "HTTPS_PROXY=http://upper:1");
  row("an empty https_proxy counts as unset", https, {"https_proxy=", "ALL_PROXY=http://all:1"},
      "ALL_PROXY=http://all:1");
  row("https_proxy is not for http", http, proxied, {});
  row("http_proxy is not for https", https, {"http_proxy=http://p:1"}, {});
  row("http_proxy for http", http, {"http_proxy=http://p:1"}, "http_proxy=http://p:1");
  row("never HTTP_PROXY", http, {"HTTP_PROXY=http://cgi:1"}, {});
  row("all_proxy before ALL_PROXY", https, {"ALL_PROXY=http://upper:1", "all_proxy=http://lower:1"},
      "all_proxy=http://lower:1");
  row("the scheme's own before all_proxy", https,
      {"all_proxy=http://all:1", "HTTPS_PROXY=http://upper:1"}, "HTTPS_PROXY=http://upper:1");
  row("a proxy with a password, taken whole", https,
      {"https_proxy=http://user:hunter2@127.0.0.1:3128"},
      "https_proxy=http://user:hunter2@127.0.0.1:3128");
  row("no_proxy before NO_PROXY", https,
      proxied + QStringList{"no_proxy=other.example", "NO_PROXY=velkor.example"}, chosen);
  row("NO_PROXY when no_proxy is empty", https,
      proxied + QStringList{"no_proxy=", "NO_PROXY=velkor.example"}, {});

  no_proxy("no_proxy *", https, "*", true);
  no_proxy("no_proxy *, blanks around it", https, " *", true);
  no_proxy("no_proxy * among names is a name", https, "localhost,*", false);
  no_proxy("no_proxy names the host", https, "localhost, firmware.velkor.example", true);
  no_proxy("no_proxy names the host, in another case", https, "FIRMWARE.Velkor.example", true);
  no_proxy("no_proxy names its domain", https, "velkor.example", true);
  no_proxy("no_proxy names its domain with a dot", https, ".velkor.example", true);
  no_proxy("no_proxy names its domain with a trailing dot", https, "velkor.example.", true);
  no_proxy("no_proxy names a host with a trailing dot", "https://firmware.velkor.example./a.bin",
           "velkor.example", true);
  no_proxy("no_proxy of a name that only ends alike", https, "lkor.example", false);
  no_proxy("no_proxy split by blanks", https, "a.example\tvelkor.example", true);
  // A line feed separates nothing: the list is one entry, which names no host.
  no_proxy("no_proxy split by a line feed", https, "a.example\nvelkor.example", false);
  no_proxy("no_proxy split by a line feed, the host first", https, "velkor.example\na.example",
           false);
  no_proxy("no_proxy names the address", "https://127.0.0.1:8443/a.bin", "127.0.0.1", true);
  no_proxy("a bare address covers that address alone", "https://127.0.0.2:8443/a.bin", "127.0.0.1",
           false);
  no_proxy("an address is no domain", "https://10.1.2.3/a.bin", "2.3", false);
  no_proxy("no_proxy names its network", "https://10.1.2.3/a.bin", "10.0.0.0/8", true);
  no_proxy("no_proxy names another network", "https://11.1.2.3/a.bin", "10.0.0.0/8", false);
  no_proxy("no_proxy 0.0.0.0/0 covers every IPv4 address", "https://127.0.0.2/a.bin", "0.0.0.0/0",
           true);
  no_proxy("no_proxy 0.0.0.0/0 covers no name", https, "0.0.0.0/0", false);
  no_proxy("no_proxy names an IPv6 address", "https://[::1]:8443/a.bin", "::1", true);
  no_proxy("no_proxy names an IPv6 address written otherwise", "https://[::1]:8443/a.bin", "0:0::1",
           true);
  no_proxy("no_proxy names an IPv6 network", "https://[::1]:8443/a.bin", "::1/128", true);
  no_proxy("no_proxy names an IPv6 address in brackets", "https://[::1]:8443/a.bin", "[::1]",
           false);
  no_proxy("no_proxy of an IPv6 address for an IPv4 one", "https://127.0.0.1/a.bin", "::1/0",
           false);
  // A name in Unicode is compared in its ASCII form, which is the one an entry must be given in.
  no_proxy("no_proxy in ASCII names an IDN host", "https://bücher.de/a.bin", "xn--bcher-kva.de",
           true);
  no_proxy("no_proxy in ASCII names the host in ASCII", "https://xn--bcher-kva.de/a.bin",
           "xn--bcher-kva.de", true);
  no_proxy("no_proxy in Unicode names no IDN host", "https://bücher.de/a.bin", "bücher.de", false);
  no_proxy("no_proxy in Unicode names not the host in ASCII", "https://xn--bcher-kva.de/a.bin",
           "bücher.de", false);
}

void TestProxyChoice::the_proxy_chosen() {
  QFETCH(QString, url);
  QFETCH(QStringList, environment);
  QFETCH(QString, proxy);
  QProcessEnvironment variables;
  for (const QString& setting : environment)
    variables.insert(setting.section('=', 0, 0), setting.section('=', 1));
  const std::optional<ProxySetting> taken = choose_proxy(url, variables);
  QCOMPARE(taken ? taken->variable + '=' + taken->value : QString(), proxy);
}

void TestProxyChoice::the_proxy_as_shown_data() {
  QTest::addColumn<QString>("value");
  QTest::addColumn<QString>("shown");
  QTest::newRow("no password") << "http://proxy.example:3128"
                               << "http://proxy.example:3128";
  QTest::newRow("a user alone") << "http://user@proxy.example:3128"
                                << "http://user@proxy.example:3128";
  QTest::newRow("a password") << "http://user:hunter2@proxy.example:3128"
                              << "http://user@proxy.example:3128";
  QTest::newRow("a password, no scheme") << "user:hunter2@proxy.example:3128"
                                         << "user@proxy.example:3128";
  QTest::newRow("a password with @, / and :") << "socks5://u:a@b/c:d@proxy.example"
                                              << "socks5://u@proxy.example";
}

void TestProxyChoice::the_proxy_as_shown() {
  QFETCH(QString, value);
  QFETCH(QString, shown);
  QCOMPARE(shown_proxy(value), shown);
}

QTEST_GUILESS_MAIN(TestProxyChoice)
#include "test_proxy_choice.moc"
