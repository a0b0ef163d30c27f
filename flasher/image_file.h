// The image file: opened safely in a folder that others may write to, locked while a run
// flashes it, written as the body arrives, and read back for the check.
#pragma once

#include "image_check.h"

#include <QCryptographicHash>
#include <QString>
#include <cstddef>
#include <memory>
#include <utility>

// A downloaded image, kept from this user's other runs while this lives: firmware.bin under an
// advisory lock, or a file of the run's own, removed with this. A run keeps it until its tool
// has exited, so that no other run rewrites the image the tool reads.
class FirmwareImage {
public:
  FirmwareImage() = default;
  FirmwareImage(QString path, int fd, bool remove_at_end)
      : path_(std::move(path)), fd_(fd), remove_at_end_(remove_at_end) {}
  FirmwareImage(FirmwareImage&& other) noexcept { *this = std::move(other); }
  FirmwareImage& operator=(FirmwareImage&& other) noexcept;
  FirmwareImage(const FirmwareImage&) = delete;
  FirmwareImage& operator=(const FirmwareImage&) = delete;
  ~FirmwareImage() { release(); }

  const QString& path() const { return path_; }
  int fd() const { return fd_; } // open for reading and writing, or -1

private:
  void release();

  QString path_;
  int fd_ = -1;
  bool remove_at_end_ = false;
};

// The file an image is downloaded into. It may lie where every user can write, under a name
// anyone can guess, so it is refused unless it is a regular file of this user's with no other
// name, reached without a link. It is opened, and cut to length, only on the first piece of a
// successful reply, so that an error status leaves an earlier image as it was.
class ImageFile {
public:
  explicit ImageFile(QString path);
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Keeps a piece of the body; returns how many of its bytes it kept (all or none).
  size_t write(const char* data, size_t size);
  // Writes out what is kept, also when the transfer failed. `complete`: the whole body has
  // arrived, so an empty body, which delivers no piece, still yields an (empty) file.
  void finish(bool complete);
  // Reads the file back from its start, as the tool will, into `check`, and into `sum` when
  // given.
  bool read_back(ImageCheck& check, QCryptographicHash* sum = nullptr);
  // The file, now the run's to keep; nothing is left here.
  FirmwareImage hand_over() { return std::move(image_); }
  // Empty while nothing went wrong with the file itself.
  const QString& problem() const { return problem_; }

private:
  int fd() const { return image_.fd(); }
  bool open();
  bool open_file_beside();
  bool fail(const QString& reason, const QString& what = QStringLiteral("cannot write"));
  bool write_out(const char* data, size_t size);
  bool flush();

  QString path_;
  FirmwareImage image_;
  std::unique_ptr<char[]> buffer_;
  size_t pending_ = 0;
  QString problem_;
};
