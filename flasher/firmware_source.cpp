// The catalogue lookup and the image download, put together from the client, the catalogue
// reader, the image's place and its file.
#include "firmware_source.h"

#include "catalogue.h"
#include "http_client.h"
#include "image_file.h"
#include "image_place.h"

namespace {

// A catalogue of a few dozen boards is a few kilobytes. The body is held in memory to be
// parsed, so a server that sends without end must not be able to use up the memory.
constexpr curl_off_t max_catalogue_size = 64 * 1024 * 1024;
// No ESP8266 module carries more than 16 MiB of flash. The temporary directory is often memory
// (tmpfs), which a server that sends without end must not be able to fill.
constexpr curl_off_t max_image_size = 16 * 1024 * 1024;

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
  if (QString image_problem = check.problem({url, result.content_type}, target);
      !image_problem.isEmpty())
    return image_problem;
  return std::nullopt;
}

} // namespace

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

std::optional<FirmwareImage> download_firmware(const QString& url, const ImageTarget& target,
                                               const SourceContext& source) {
  const auto [firmware_path, no_place] = image_place(source.temp_dir, source.user_home);
  ImageFile file(firmware_path);
  // Nothing is fetched that could not be kept.
  const std::optional<QString> problem =
      firmware_path.isEmpty() ? no_place : fetch_image(url, target, file, source);
  if (problem) {
    source.show_error(QStringLiteral("Download Error"),
                      QStringLiteral("Failed to download firmware: ") + *problem);
    return std::nullopt;
  }
  return file.hand_over();
}
