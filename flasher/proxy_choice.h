// Which proxy, if any, one request goes through: decided here from the environment and the
// address, by libcurl's documented reading of the proxy variables, and handed to libcurl as it
// stands, so that the transfer and the advice after it name the same proxy. No I/O here: the
// environment is handed in.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <optional>

// A proxy from the environment, and the variable it was taken from.
struct ProxySetting {
  QString variable;
  QString value; // as the variable gives it, a password included
};

// The proxy for `url`, or none for a direct connection: no_proxy (or NO_PROXY) first, then
// <scheme>_proxy (HTTPS_PROXY too for https, but never HTTP_PROXY), then all_proxy or
// ALL_PROXY; a variable set to nothing counts as unset.
std::optional<ProxySetting> choose_proxy(const QString& url,
                                         const QProcessEnvironment& environment);

// Whether the no_proxy list `list` leaves `host` (as an address gives it: an IPv6 address in
// brackets, a name perhaps with a trailing dot or in Unicode) out of every proxy.
bool no_proxy_covers(const QString& list, const QString& host);

// A proxy's address as it may be shown: its password, if it carries one, left out.
QString shown_proxy(const QString& value);
