// One lookup for both databases, with a buffer that grows to what the entry needs.
#include "accounts.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <vector>

namespace {

// Calls `lookup` (getpwuid_r, getgrgid_r) for `id` and yields `field` of the entry found. The
// entry's strings go in the buffer, which is doubled while they do not fit, up to a mebibyte
// against a source that never stops asking for more.
template <typename Entry, typename Id>
std::optional<QByteArray> look_up(int (*lookup)(Id, Entry*, char*, size_t, Entry**), Id id,
                                  char* Entry::*field) {
  std::vector<char> buffer(16384);
  Entry entry{};
  Entry* found = nullptr;
  while (lookup(id, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < 1024 * 1024)
    buffer.resize(buffer.size() * 2);
  if (found == nullptr || found->*field == nullptr)
    return std::nullopt;
  return QByteArray(found->*field);
}

} // namespace

std::optional<QByteArray> home_in_user_database(uid_t user) {
  return look_up(&::getpwuid_r, user, &passwd::pw_dir);
}

std::optional<QByteArray> group_name(gid_t group) {
  return look_up(&::getgrgid_r, group, &::group::gr_name);
}
