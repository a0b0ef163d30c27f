// Reads a folder of /proc, entry by entry, leaving out what is not a number.
#include "proc_walk.h"

#include <dirent.h>
#include <memory>

namespace {

struct CloseDirectory {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

bool is_number(const char* name) {
  if (*name == '\0')
    return false;
  for (; *name != '\0'; ++name)
    if (*name < '0' || *name > '9')
      return false;
  return true;
}

} // namespace

bool for_each_numbered_entry(const QByteArray& folder,
                             const std::function<bool(const char* name)>& visit) {
  const std::unique_ptr<DIR, CloseDirectory> directory(::opendir(folder.constData()));
  if (!directory)
    return false;
  while (const dirent* entry = ::readdir(directory.get()))
    if (is_number(entry->d_name) && !visit(entry->d_name))
      break;
  return true;
}
