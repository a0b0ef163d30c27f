// Outside text as the program's messages show it; see outside_text.h.
#include "outside_text.h"

#include <QChar>
#include <algorithm>

namespace {

constexpr char32_t replacement = 0xfffd;
constexpr QChar ellipsis(0x2026);
// A media type's type and subtype: RFC 6838 allows 127 characters each, far more than any
// registered one takes.
constexpr qsizetype media_type_length = 60;

// A token character of HTTP (RFC 9110), as a type and a subtype are made of.
bool is_token_character(char c) {
  static constexpr char others[] = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::find(std::begin(others), std::end(others) - 1, c) != std::end(others) - 1;
}

// Where the scheme's "://" ends, when `url` begins with a scheme; else 0.
qsizetype after_scheme(QStringView url) {
  qsizetype at = 0;
  while (at < url.size() && url[at].isLetter() && url[at].unicode() < 0x80)
    ++at;
  if (at == 0)
    return 0;
  while (at < url.size() && url[at].unicode() < 0x80 &&
         (url[at].isLetterOrNumber() || url[at] == u'+' || url[at] == u'-' || url[at] == u'.'))
    ++at;
  return url.sliced(at).startsWith(u"://") ? at + 3 : 0;
}

} // namespace

QString outside_text(QStringView text, qsizetype longest) {
  QString shown;
  qsizetype characters = 0;
  for (qsizetype at = 0; at < text.size();) {
    char32_t code = text[at].unicode();
    qsizetype width = 1;
    if (text[at].isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
      code = QChar::surrogateToUcs4(text[at], text[at + 1]);
      width = 2;
    } else if (text[at].isSurrogate()) {
      code = replacement; // half of a pair
    }
    if (characters == longest - 1 && at + width < text.size()) {
      shown += ellipsis;
      return shown;
    }
    if (!QChar::isPrint(code))
      code = replacement;
    shown += QStringView(QChar::fromUcs4(code));
    ++characters;
    at += width;
  }
  return shown;
}

QString address_shown(QStringView url) {
  // The user information is what comes before the last "@" of the authority, which ends at the
  // first "/", "?" or "#" after the scheme.
  const qsizetype start = after_scheme(url);
  qsizetype end = start;
  while (end < url.size() && url[end] != u'/' && url[end] != u'?' && url[end] != u'#')
    ++end;
  const qsizetype at = url.sliced(start, end - start).lastIndexOf(u'@');
  if (at < 0)
    return outside_text(url, address_length);
  return outside_text(url.first(start).toString().append(url.sliced(start + at + 1)),
                      address_length);
}

QString media_type_shown(QByteArrayView content_type) {
  const qsizetype end = content_type.indexOf(';');
  const QByteArrayView type = (end < 0 ? content_type : content_type.first(end)).trimmed();
  const qsizetype slash = type.indexOf('/');
  if (slash <= 0 || slash == type.size() - 1 ||
      !std::all_of(type.begin(), type.end(),
                   [](char c) { return c == '/' || is_token_character(c); }) ||
      type.sliced(slash + 1).contains('/'))
    return {};
  return outside_text(QString::fromLatin1(type).toLower(), media_type_length);
}
