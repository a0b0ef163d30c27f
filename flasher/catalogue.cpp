// Reading the catalogue: its JSON checked before use, and each entry's members checked for text.
#include "catalogue.h"

#include "http_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace {

bool is_empty_entry(const QJsonValue& value) {
  switch (value.type()) {
  case QJsonValue::Null:
  case QJsonValue::Undefined:
    return true;
  case QJsonValue::Bool:
    return !value.toBool();
  case QJsonValue::Double:
    return value.toDouble() == 0;
  case QJsonValue::String:
    return value.toString().isEmpty();
  case QJsonValue::Array:
    return value.toArray().isEmpty();
  case QJsonValue::Object:
    return value.toObject().isEmpty();
  }
  return true;
}

// A board name without its case and white space, as a user may have typed it otherwise.
QString loose_name(const QString& name) {
  QString loose = name.toCaseFolded();
  loose.removeIf([](QChar c) { return c.isSpace(); });
  return loose;
}

// The member of that name, found by going through the members. Qt 6.8's own lookup
// (QJsonObject::value, contains and find) reads past the end of the name it is given when that
// name begins a key that Qt holds in UTF-16 (one with a NUL or a character beyond Latin-1):
// it takes "url\u0000" for "url", whose literal ends in a NUL, and ends the program where the
// name is followed by an unmapped page. The catalogue is the server's: its keys may be anything.
QJsonObject::const_iterator find_member(const QJsonObject& object, QStringView name) {
  auto member = object.constBegin();
  while (member != object.constEnd() && member.key() != name)
    ++member;
  return member;
}

// The member's value, or Undefined when there is none, as QJsonObject::value gives it.
QJsonValue member_value(const QJsonObject& object, QStringView name) {
  const auto member = find_member(object, name);
  return member == object.constEnd() ? QJsonValue(QJsonValue::Undefined) : member.value();
}

} // namespace

CatalogueLookup find_board_entry(const QByteArray& body, const QString& board_name) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError)
    return {.problem = QStringLiteral("the catalogue is not valid JSON (%1 at byte %2)")
                           .arg(error.errorString())
                           .arg(error.offset)};
  if (!document.isObject())
    return {.problem = QStringLiteral("the catalogue is not a JSON object")};
  const QJsonObject catalogue = document.object();
  const auto listed = find_member(catalogue, board_name);
  const bool is_listed = listed != catalogue.constEnd();
  if (is_listed && !is_empty_entry(listed.value()))
    return {.entry = listed.value()};
  // Looked up as the user typed it, which is the rule; the names it nearly matches are for the
  // advice.
  CatalogueLookup missing;
  missing.listed_without_firmware = is_listed;
  const QString wanted = loose_name(board_name);
  for (auto member = catalogue.begin(); member != catalogue.end(); ++member)
    if (member.key() != board_name && loose_name(member.key()) == wanted &&
        !is_empty_entry(member.value())) {
      if (missing.similar.size() < similar_names_kept)
        missing.similar.append(member.key());
      else
        ++missing.similar_left_out;
    }
  return missing;
}

BoardEntryCheck read_board_entry(const QJsonValue& entry, const QString& board_name) {
  const auto problem = [&board_name](const QString& what) {
    return BoardEntryCheck{
        std::nullopt, QStringLiteral("The catalogue's entry for \"%1\" %2.").arg(board_name, what)};
  };
  if (!entry.isObject())
    return problem(QStringLiteral("is not an object"));
  const QJsonObject object = entry.toObject();
  if (find_member(object, u"url") == object.constEnd())
    return problem(QStringLiteral("has no \"url\""));
  BoardInfo info;
  const std::pair<QStringView, QString*> members[] = {
      {u"url", &info.url},
      {u"flash_size", &info.flash_size},
      {u"flash_mode", &info.flash_mode},
      {u"flash_freq", &info.flash_freq},
      {u"chip", &info.chip},
  };
  for (const auto& [name, target] : members) {
    const QJsonValue value = member_value(object, name);
    if (value.isUndefined())
      continue;
    if (!value.isString())
      return problem(QStringLiteral("has a \"%1\" that is not text").arg(name));
    *target = value.toString();
  }
  info.flash_size_given = find_member(object, u"flash_size") != object.constEnd();
  // The client's own rule, checked here so that the box names the catalogue's entry as the
  // fault, before anything is downloaded.
  if (!is_web_address(info.url))
    return problem(QStringLiteral("has a \"url\" that is not an http or https address"));
  if (const QJsonValue sum = member_value(object, u"sha256"); !sum.isUndefined()) {
    if (!sum.isString())
      return problem(QStringLiteral("has a \"sha256\" that is not text"));
    const QString digits = sum.toString();
    const auto is_hex_digit = [](QChar c) {
      return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    };
    if (digits.size() != 64 || !std::all_of(digits.begin(), digits.end(), is_hex_digit))
      return problem(QStringLiteral("has a \"sha256\" that is not 64 hexadecimal digits"));
    info.sha256 = QByteArray::fromHex(digits.toLatin1());
  }
  return {info, {}};
}
