// Text from outside the program (a server's header, the catalogue's names, an address) as the
// program's messages show it: printable, bounded in length, and without credentials. A message
// is shown as plain text besides; these keep what it quotes short and readable. No I/O here.
#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>

// How long a name quoted from outside may run in a message, and an address.
constexpr qsizetype quoted_name_length = 60;
constexpr qsizetype address_length = 160;

// `text` with each character that is not printable (a control character, a line end, a mark
// that turns the direction of writing) replaced by U+FFFD, and cut to at most `longest`
// characters, the last of them an ellipsis where something was left out.
QString outside_text(QStringView text, qsizetype longest = quoted_name_length);

// An address without its user information ("https://user:secret@host/x" is "https://host/x"),
// read as libcurl reads one, so that an address that does not parse loses it too; then as
// outside_text shows it.
QString address_shown(QStringView url);

// The media type that a Content-Type header names, without its parameters, in lower case as
// the program compares it ("Text/HTML; charset=utf-8" is "text/html"); empty when the header
// does not begin with a media type.
QString media_type_shown(QByteArrayView content_type);
