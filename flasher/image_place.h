// Which folder the image goes to: firmware.bin in the shared temporary folder, or in a folder
// of the user's own when the shared name is taken by a file that is not the user's to rewrite.
#pragma once

#include <QString>

// Where the image goes, or why it can go nowhere: one of the two is empty.
struct ImagePlace {
  QString path;
  QString problem;
};

// The shared path is kept while it is absent, or the user's own with no other name. Anything
// else there is refused, and in a sticky /tmp this user cannot remove another user's file
// either, so the image goes to firmware.bin in velkor-flasher in $XDG_CACHE_HOME, else (or when
// that folder is another user's) in ~/.cache. `temp_dir` empty: system_temp_dir(); `user_home`
// empty: the user database's.
ImagePlace image_place(const QString& temp_dir, const QString& user_home);

// The user's home folder: $HOME, unless it belongs to somebody else, then `user_home`, or when
// that is empty the one the user database gives for the effective user. Empty when there is no
// absolute path to give.
QString home_folder(const QString& user_home);

// The temporary directory when the run names none: $TMPDIR when it is an absolute path to a
// directory, else /tmp. Never a relative path, which would put the image in the working
// directory, where a firmware.bin of the user's own build may lie.
QString system_temp_dir();
