// The catalogue lookup and the image download over libcurl, both blocking on the worker thread.
#include "firmware_source.h"

#include "accounts.h"
#include "catalogue.h"
#include "http_client.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// How much of the image is gathered before it is written to the file.
constexpr size_t write_buffer_size = 256 * 1024;
// A catalogue of a few dozen boards is a few kilobytes. The body is held in memory to be
// parsed, so a server that sends without end must not be able to use up the memory.
constexpr curl_off_t max_catalogue_size = 64 * 1024 * 1024;
// No ESP8266 module carries more than 16 MiB of flash, so no image can be larger. The image
// goes to the temporary directory, which is often memory (tmpfs): a catalogue entry that points
// at a large file, or a server that sends without end, must not be able to fill it.
constexpr curl_off_t max_image_size = 16 * 1024 * 1024;

const QString image_name = QStringLiteral("firmware.bin");
// The program's folder in the user's cache directory.
const QString own_folder_name = QStringLiteral("velkor-flasher");

QString system_reason(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

// firmware.bin lies in a directory that every user can write to, under a name anybody can
// guess, so it is opened without following a link and without blocking on a FIFO, kept to its
// owner, and refused unless it is a regular file of our own with no other name (a hard link
// made by somebody else could name any file of the user's); in the user's own folder it is
// opened the same way. It is only opened (and cut to length) once the first piece of a
// successful reply arrives, so an error status leaves an earlier image as it was. The run that
// writes it locks it first and holds the lock until its tool has exited; a second run that finds
// it locked writes to a new file of its own beside it.
class ImageFile {
public:
  explicit ImageFile(QString path) : path_(std::move(path)) {}
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  bool open() {
    const QByteArray name = QFile::encodeName(path_);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
      // With O_NOFOLLOW, ELOOP means that the name itself is a symbolic link; with O_NONBLOCK,
      // ENXIO means a FIFO or a device.
      if (errno == ELOOP)
        return fail(QStringLiteral("it is a symbolic link, which is not followed"));
      return fail(errno == ENXIO ? QStringLiteral("it is not a regular file")
                                 : system_reason(errno));
    }
    image_ = FirmwareImage(path_, fd, false);
    struct stat status {};
    if (::fstat(fd, &status) != 0)
      return fail(system_reason(errno));
    if (!S_ISREG(status.st_mode))
      return fail(QStringLiteral("it is not a regular file"));
    if (status.st_uid != ::geteuid())
      return fail(QStringLiteral("it belongs to another user"));
    if (status.st_nlink > 1)
      return fail(QStringLiteral("it has more than one hard link, which is refused"));
    // Taken before the file is cut to length, so that a tool that reads it now keeps its image.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
      return errno == EWOULDBLOCK ? open_own_file() : fail(system_reason(errno));
    if ((status.st_mode & 07777) != (S_IRUSR | S_IWUSR) && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
      return fail(system_reason(errno));
    if (::ftruncate(fd, 0) != 0)
      return fail(system_reason(errno));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
      return fail(system_reason(errno));
    return true;
  }

  // Keeps a piece of the body. Pieces are gathered and written out a buffer at a time: one
  // system call per 8 KiB piece costs more than the copy into the buffer.
  size_t write(const char* data, size_t size) {
    if (fd() < 0 && (!problem_.isEmpty() || !open()))
      return 0;
    if (pending_ + size > write_buffer_size && !flush())
      return 0;
    if (size > write_buffer_size)
      return write_out(data, size) ? size : 0;
    std::memcpy(buffer_.get() + pending_, data, size);
    pending_ += size;
    return size;
  }

  // Writes out what is kept, also when the transfer failed. `complete`: the whole body has
  // arrived, so an empty body, which delivers no piece, still yields an (empty) file.
  void finish(bool complete) {
    if (complete && fd() < 0 && problem_.isEmpty())
      open();
    if (fd() < 0 || (pending_ > 0 && !flush()))
      return;
    // A full disk on a network file system may only show when the file is closed. The file
    // stays open to hold the lock, so a duplicate is closed instead: every close writes out.
    const int probe = ::fcntl(fd(), F_DUPFD_CLOEXEC, 0);
    if (probe < 0 || (::close(probe) != 0 && errno != EINTR))
      fail(system_reason(errno));
  }

  // Reads the file back from its start, as the tool will, into `check`.
  bool read_back(ImageCheck& check) {
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd(), buffer_.get(), write_buffer_size, at);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return fail(system_reason(errno), QStringLiteral("cannot read back"));
      if (n == 0)
        return true;
      check.feed(QByteArrayView(buffer_.get(), n));
      at += n;
    }
  }

  // The file, now the run's to keep; nothing is left here.
  FirmwareImage take() { return std::move(image_); }

  // Empty while nothing went wrong with the file itself.
  const QString& problem() const { return problem_; }

private:
  int fd() const { return image_.fd(); }

  // Another run of this user flashes firmware.bin now. The name of the new file is one that did
  // not exist (so no link is followed), and it is its owner's alone from the start.
  bool open_own_file() {
    QByteArray name = QFile::encodeName(
        QDir(QFileInfo(path_).path()).filePath(QStringLiteral("firmware-XXXXXX.bin")));
    const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0)
      return fail(QStringLiteral("another run of yours is flashing it, and no file of this run's "
                                 "own could be made beside it: ") +
                  system_reason(errno));
    path_ = QFile::decodeName(name);
    image_ = FirmwareImage(path_, fd, true);
    return true;
  }

  // Closes the file: what was written of firmware.bin stays, a file of the run's own goes.
  bool fail(const QString& reason, const QString& what = QStringLiteral("cannot write")) {
    if (problem_.isEmpty())
      problem_ = QStringLiteral("%1 %2: %3").arg(what, QDir::toNativeSeparators(path_), reason);
    pending_ = 0;
    image_ = FirmwareImage();
    return false;
  }

  bool write_out(const char* data, size_t size) {
    size_t written = 0;
    while (written < size) {
      const ssize_t n = ::write(fd(), data + written, size - written);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return fail(n < 0 ? system_reason(errno) : QStringLiteral("nothing could be written"));
      written += static_cast<size_t>(n);
    }
    return true;
  }

  bool flush() { return write_out(buffer_.get(), std::exchange(pending_, 0)); }

  QString path_;
  FirmwareImage image_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(write_buffer_size);
  size_t pending_ = 0;
  QString problem_;
};

// The user's home folder: $HOME, unless it belongs to somebody else (root started with sudo -E,
// or by a sudo that keeps HOME, has the calling user's), then the one the user database gives.
// Empty when there is none.
QString home_folder(const QString& user_home) {
  const QString home = qEnvironmentVariable("HOME");
  if (!QDir::isAbsolutePath(home))
    return {};
  struct stat status {};
  if (::stat(QFile::encodeName(home).constData(), &status) != 0 || status.st_uid == ::geteuid())
    return home;
  const QString listed = user_home.isEmpty()
                             ? QFile::decodeName(home_in_user_database(::geteuid()).value_or(""))
                             : user_home;
  return QDir::isAbsolutePath(listed) ? listed : QString();
}

// The folder of the user's own for the image: the program's folder in $XDG_CACHE_HOME when that
// is an absolute path (as the XDG base directory rules ask), else in ~/.cache. Empty when there
// is no home folder either.
QString own_folder(const QString& user_home) {
  QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
  if (!QDir::isAbsolutePath(cache)) {
    const QString home = home_folder(user_home);
    if (home.isEmpty())
      return {};
    cache = QDir(home).filePath(QStringLiteral(".cache"));
  }
  return QDir::cleanPath(QDir(cache).filePath(own_folder_name));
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
std::optional<QString> own_folder_problem(const QString& folder) {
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

// Where the image goes, or why it can go nowhere. The shared path is kept while it is the
// user's own and has no other name, or is absent. Anything else there is refused, and in a
// sticky /tmp this user cannot remove another user's file either, so the image goes to a folder
// of the user's own instead.
struct ImagePlace {
  QString path;
  QString problem;
};

ImagePlace image_place(const SourceContext& source) {
  const QString shared =
      QDir::toNativeSeparators(QDir(source.temp_dir.isEmpty() ? system_temp_dir() : source.temp_dir)
                                   .absoluteFilePath(image_name));
  struct stat status {};
  if (::lstat(QFile::encodeName(shared).constData(), &status) != 0)
    return {shared, {}};
  QString not_ours;
  if (status.st_uid != ::geteuid())
    not_ours = QStringLiteral("it belongs to another user");
  else if (!S_ISDIR(status.st_mode) && status.st_nlink > 1)
    not_ours = QStringLiteral("it has more than one hard link");
  else
    return {shared, {}};
  const QString folder = own_folder(source.user_home);
  const QString refused = QStringLiteral("cannot write %1: %2, and ").arg(shared, not_ours);
  if (folder.isEmpty())
    return {{}, refused + QStringLiteral("there is no home folder (HOME) to use instead")};
  if (const std::optional<QString> problem = own_folder_problem(folder))
    return {{},
            refused + QStringLiteral("the folder to use instead, %1, cannot be used: %2")
                          .arg(QDir::toNativeSeparators(folder), *problem)};
  return {QDir::toNativeSeparators(QDir(folder).filePath(image_name)), {}};
}

// Streams the image at `url` into `file` and reads it back; yields the reason when that failed
// or when the file is no image for `target`.
std::optional<QString> fetch_image(const QString& url, const ImageTarget& target, ImageFile& file,
                                   const SourceContext& source) {
  const BodySink write = [&file](const char* data, size_t size) { return file.write(data, size); };
  const HttpRequest request{
      .url = url,
      .max_size = max_image_size,
      .too_large = QStringLiteral("the image is larger than %1 MiB, which no ESP8266 can hold")
                       .arg(max_image_size / (1024 * 1024))};
  const HttpResult result = http_get(request, source.network, source.stop, write);
  file.finish(!result.failed());
  // When the file failed, libcurl only knows that its write was cut short; the file's own
  // reason is the one that helps the user.
  if (!file.problem().isEmpty())
    return file.problem();
  if (result.failed())
    return result.problem;
  ImageCheck check;
  if (!file.read_back(check))
    return file.problem();
  if (QString refused = check.problem({url, result.content_type}, target); !refused.isEmpty())
    return refused;
  return std::nullopt;
}

} // namespace

QString system_temp_dir() {
  const QString tmpdir = qEnvironmentVariable("TMPDIR");
  if (QDir::isAbsolutePath(tmpdir) && QFileInfo(tmpdir).isDir())
    return QDir::cleanPath(tmpdir);
  return QStringLiteral("/tmp");
}

NetworkSettings default_network_settings() {
  NetworkSettings settings;
  settings.catalogue_url = QStringLiteral(FLASHER_CATALOGUE_SERVER) +
                           QStringLiteral("/firmware/node/firmware-mapping.json");
  return settings;
}

std::optional<QJsonValue> get_firmware_data(const QString& board_name,
                                            const SourceContext& source) {
  QByteArray body;
  const BodySink keep = [&body](const char* data, size_t size) {
    body.append(data, static_cast<qsizetype>(size));
    return size;
  };
  const HttpRequest request{
      .url = source.network.catalogue_url,
      .max_size = max_catalogue_size,
      .too_large =
          QStringLiteral("the catalogue is larger than %1 MiB, which no catalogue should be")
              .arg(max_catalogue_size / (1024 * 1024))};
  QString problem = http_get(request, source.network, source.stop, keep).problem;
  CatalogueLookup lookup;
  if (problem.isEmpty()) {
    lookup = find_board_entry(body, board_name);
    problem = lookup.problem;
  }
  if (!problem.isEmpty()) {
    source.show_error(QStringLiteral("Error"),
                      QStringLiteral("Failed to retrieve firmware data: ") + problem);
    return std::nullopt;
  }
  return lookup.entry;
}

FirmwareImage& FirmwareImage::operator=(FirmwareImage&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    remove_at_end_ = std::exchange(other.remove_at_end_, false);
  }
  return *this;
}

void FirmwareImage::release() {
  if (fd_ < 0)
    return;
  if (remove_at_end_)
    ::unlink(QFile::encodeName(path_).constData());
  // Closing the last descriptor of the file releases the lock.
  ::close(std::exchange(fd_, -1));
}

std::optional<FirmwareImage> download_firmware(const QString& url, const ImageTarget& target,
                                               const SourceContext& source) {
  const auto [firmware_path, no_place] = image_place(source);
  ImageFile file(firmware_path);
  // Nothing is fetched that could not be kept.
  const std::optional<QString> problem =
      firmware_path.isEmpty() ? no_place : fetch_image(url, target, file, source);
  if (problem) {
    source.show_error(QStringLiteral("Download Error"),
                      QStringLiteral("Failed to download firmware: ") + *problem);
    return std::nullopt;
  }
  return file.take();
}
