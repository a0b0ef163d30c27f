// libcurl's documented reading of the proxy variables, made once here for each request.
#include "proxy_choice.h"

#include <QRegularExpression>
#include <QUrl>
#include <arpa/inet.h>
#include <array>
#include <initializer_list>

namespace {

// An IPv4 or IPv6 address as its bytes, with how many bits it has.
struct Address {
  std::array<unsigned char, 16> bytes{};
  int bits = 0;
};

std::optional<Address> address_of(const QString& text) {
  const QByteArray latin = text.toLatin1();
  Address address;
  if (::inet_pton(AF_INET, latin.constData(), address.bytes.data()) == 1)
    address.bits = 32;
  else if (::inet_pton(AF_INET6, latin.constData(), address.bytes.data()) == 1)
    address.bits = 128;
  else
    return std::nullopt;
  return address;
}

// Whether the first `prefix` bits of two addresses of one kind agree.
bool same_network(const Address& a, const Address& b, int prefix) {
  if (a.bits != b.bits || prefix < 0 || prefix > a.bits)
    return false;
  for (int bit = 0; bit < prefix; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((a.bytes[bit / 8] & mask) != (b.bytes[bit / 8] & mask))
      return false;
  }
  return true;
}

// An entry of the list against an address: the address itself, or a network in CIDR notation.
// An IPv6 address is written without brackets, as libcurl's documentation asks.
bool covers_address(const QString& entry, const Address& address) {
  const qsizetype slash = entry.indexOf(QLatin1Char('/'));
  const std::optional<Address> other = address_of(entry.left(slash));
  if (!other)
    return false;
  if (slash < 0)
    return same_network(address, *other, other->bits);
  bool is_number = false;
  const int prefix = entry.mid(slash + 1).toInt(&is_number);
  return is_number && same_network(address, *other, prefix);
}

// An entry of the list against a name: the name itself or a domain that holds it, with or
// without a leading dot, a trailing dot on either ignored, in any case. A name in Unicode is
// compared in its ASCII form, which is the form an entry must take.
bool covers_name(QString entry, const QString& name) {
  if (entry.endsWith(QLatin1Char('.')))
    entry.chop(1);
  if (entry.startsWith(QLatin1Char('.')))
    entry.remove(0, 1);
  if (entry.isEmpty())
    return false;
  return name.compare(entry, Qt::CaseInsensitive) == 0 ||
         (name.size() > entry.size() && name.endsWith(entry, Qt::CaseInsensitive) &&
          name[name.size() - entry.size() - 1] == QLatin1Char('.'));
}

std::optional<ProxySetting> first_set(const QProcessEnvironment& environment,
                                      std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (const QString value = environment.value(QLatin1String(name)); !value.isEmpty())
      return ProxySetting{QLatin1String(name), value};
  return std::nullopt;
}

} // namespace

bool no_proxy_covers(const QString& list, const QString& host) {
  // The entries are separated by commas and blanks (spaces and tabs); a line feed separates
  // nothing. "*" as the only entry stands for every host.
  static const QRegularExpression separators(QStringLiteral("[, \t]+"));
  const QStringList entries = list.split(separators, Qt::SkipEmptyParts);
  if (entries == QStringList{QStringLiteral("*")})
    return true;
  QString bare = host;
  if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']')))
    bare = bare.mid(1, bare.size() - 2);
  if (const std::optional<Address> address = address_of(bare)) {
    for (const QString& entry : entries)
      if (covers_address(entry, *address))
        return true;
    return false;
  }
  QString name = QString::fromLatin1(QUrl::toAce(bare));
  if (name.isEmpty())
    name = bare;
  if (name.endsWith(QLatin1Char('.')))
    name.chop(1);
  for (const QString& entry : entries)
    if (covers_name(entry, name))
      return true;
  return false;
}

std::optional<ProxySetting> choose_proxy(const QString& url,
                                         const QProcessEnvironment& environment) {
  const QUrl address(url);
  if (const auto no_proxy = first_set(environment, {"no_proxy", "NO_PROXY"});
      no_proxy && no_proxy_covers(no_proxy->value, address.host(QUrl::FullyEncoded)))
    return std::nullopt;
  const QString scheme = address.scheme().toLower();
  std::optional<ProxySetting> proxy;
  if (scheme == QLatin1String("https"))
    proxy = first_set(environment, {"https_proxy", "HTTPS_PROXY"});
  else if (scheme == QLatin1String("http"))
    // Never HTTP_PROXY, which a web server sets from a request's header for its CGI programs.
    proxy = first_set(environment, {"http_proxy"});
  if (!proxy)
    proxy = first_set(environment, {"all_proxy", "ALL_PROXY"});
  return proxy;
}

QString shown_proxy(const QString& value) {
  // By hand rather than through QUrl, which may refuse an odd address: libcurl takes one with
  // or without a scheme. A proxy's address has no path, and a password may hold a "/", so the
  // user information ends at the last "@".
  const qsizetype scheme_end = value.indexOf(QLatin1String("://"));
  const qsizetype authority = scheme_end < 0 ? 0 : scheme_end + 3;
  const qsizetype at = value.lastIndexOf(QLatin1Char('@'));
  if (at < authority)
    return value;
  const qsizetype colon = value.indexOf(QLatin1Char(':'), authority);
  if (colon < 0 || colon > at)
    return value;
  return value.left(colon) + value.mid(at);
}
