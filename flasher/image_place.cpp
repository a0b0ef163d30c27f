// The image's folder: the shared one, or one of the user's own made safely in the user's cache.
#include "image_place.h"

#include "accounts.h"
#include "system_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString image_name = QStringLiteral("firmware.bin");
// The program's folder in the user's cache directory.
const QString cache_folder_name = QStringLiteral("velkor-flasher");

// Whether the folder a variable names is there and belongs to somebody else: root started with
// sudo -E, or by a sudo that keeps HOME, has the calling user's HOME and XDG_CACHE_HOME.
bool of_another_user(const QString& folder) {
  struct stat status {};
  return ::stat(QFile::encodeName(folder).constData(), &status) == 0 &&
         status.st_uid != ::geteuid();
}

// The folder of the user's own for the image: the program's folder in $XDG_CACHE_HOME when that
// is an absolute path (as the XDG base directory rules ask) and not another user's, else in
// ~/.cache. Empty when there is no home folder either.
QString cache_folder(const QString& user_home) {
  QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
  if (!QDir::isAbsolutePath(cache) || of_another_user(cache)) {
    const QString home = home_folder(user_home);
    if (home.isEmpty())
      return {};
    cache = QDir(home).filePath(QStringLiteral(".cache"));
  }
  return QDir::cleanPath(QDir(cache).filePath(cache_folder_name));
}

// Makes the folder `path` and those of its parents that are missing, each for its owner alone,
// and only inside a folder of the user's own or a shared one with the sticky bit (as /tmp):
// folders of root's left in a user's home would keep that user's own programs out. Yields why
// it could not.
std::optional<QString> make_folder(const QByteArray& path) {
  struct stat status {};
  if (::lstat(path.constData(), &status) == 0)
    return std::nullopt; // whatever it is, the caller looks at it
  if (errno != ENOENT)
    return system_reason(errno);
  const qsizetype slash = path.lastIndexOf('/');
  if (slash < 0)
    return system_reason(ENOENT);
  const QByteArray parent = slash == 0 ? QByteArray("/") : path.left(slash);
  if (std::optional<QString> problem = make_folder(parent))
    return problem;
  if (::stat(parent.constData(), &status) != 0)
    return system_reason(errno);
  if (status.st_uid != ::geteuid() && (status.st_mode & S_ISVTX) == 0)
    return QStringLiteral("it would be made in %1, which belongs to another user")
        .arg(QDir::toNativeSeparators(QFile::decodeName(parent)));
  if (::mkdir(path.constData(), S_IRWXU) != 0 && errno != EEXIST)
    return system_reason(errno);
  return std::nullopt;
}

// Why `folder` cannot hold the image, or nothing. It is made if missing; it must be a folder of
// the user's own, not a link to one, and is kept to its owner, as the image in it is.
std::optional<QString> cache_folder_problem(const QString& folder) {
  const QByteArray name = QFile::encodeName(folder);
  if (std::optional<QString> problem = make_folder(name))
    return problem;
  const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Linux says ENOTDIR for a link with both flags, ELOOP with O_NOFOLLOW alone.
    const int error = errno;
    struct stat status {};
    if (::lstat(name.constData(), &status) == 0 && S_ISLNK(status.st_mode))
      return QStringLiteral("it is a symbolic link, which is not followed");
    return error == ENOTDIR ? QStringLiteral("it is not a folder") : system_reason(error);
  }
  std::optional<QString> problem;
  struct stat status {};
  if (::fstat(fd, &status) != 0)
    problem = system_reason(errno);
  else if (status.st_uid != ::geteuid())
    problem = QStringLiteral("it belongs to another user");
  else if ((status.st_mode & 07777) != S_IRWXU && ::fchmod(fd, S_IRWXU) != 0)
    problem = system_reason(errno);
  ::close(fd);
  return problem;
}

} // namespace

QString home_folder(const QString& user_home) {
  const QString home = qEnvironmentVariable("HOME");
  if (!QDir::isAbsolutePath(home))
    return {};
  if (!of_another_user(home))
    return home;
  const QString listed = user_home.isEmpty()
                             ? QFile::decodeName(home_in_user_database(::geteuid()).value_or(""))
                             : user_home;
  return QDir::isAbsolutePath(listed) ? listed : QString();
}

ImagePlace image_place(const QString& temp_dir, const QString& user_home) {
  const QString shared = QDir::toNativeSeparators(
      QDir(temp_dir.isEmpty() ? system_temp_dir() : temp_dir).absoluteFilePath(image_name));
  struct stat status {};
  if (::lstat(QFile::encodeName(shared).constData(), &status) != 0)
    return {shared, {}};
  QString problem_with_shared;
  if (status.st_uid != ::geteuid())
    problem_with_shared = QStringLiteral("it belongs to another user");
  else if (!S_ISDIR(status.st_mode) && status.st_nlink > 1)
    problem_with_shared = QStringLiteral("it has more than one hard link");
  else
    return {shared, {}};
  const QString folder = cache_folder(user_home);
  const QString cannot_use_shared =
      QStringLiteral("cannot write %1: %2, and ").arg(shared, problem_with_shared);
  if (folder.isEmpty())
    return {{},
            cannot_use_shared + QStringLiteral("there is no home folder (HOME) to use instead")};
  if (const std::optional<QString> problem = cache_folder_problem(folder))
    return {{},
            cannot_use_shared + QStringLiteral("the folder to use instead, %1, cannot be used: %2")
                                    .arg(QDir::toNativeSeparators(folder), *problem)};
  return {QDir::toNativeSeparators(QDir(folder).filePath(image_name)), {}};
}

QString system_temp_dir() {
  const QString tmpdir = qEnvironmentVariable("TMPDIR");
  if (QDir::isAbsolutePath(tmpdir) && QFileInfo(tmpdir).isDir())
    return QDir::cleanPath(tmpdir);
  return QStringLiteral("/tmp");
}
