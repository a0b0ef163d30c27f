// Entries of the system's user and group databases (passwd, group), however they are served.
#pragma once

#include <QByteArray>
#include <optional>
#include <sys/types.h>

// The home folder that the user database gives for `user`; nothing when it gives none.
std::optional<QByteArray> home_in_user_database(uid_t user);

// The name of `group` in the group database; nothing when it has none.
std::optional<QByteArray> group_name(gid_t group);
