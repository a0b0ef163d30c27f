// The catalogue lookup and the image download, put together from the client, the catalogue
// reader, the image's place and its file.
#include "firmware_source.h"

#include "catalogue.h"
#include "flasher_version.h"
#include "http_client.h"
#include "image_file.h"
#include "image_place.h"
#include "step_lines.h"

#include <algorithm>
#include <sys/stat.h>

namespace {

// A catalogue of a few dozen boards is a few kilobytes. The body is held in memory to be
// parsed, so a server that sends without end must not be able to use up the memory.
constexpr curl_off_t max_catalogue_size = 64 * 1024 * 1024;
// No ESP8266 module carries more than 16 MiB of flash. The temporary directory is often memory
// (tmpfs), which a server that sends without end must not be able to fill.
constexpr curl_off_t max_image_size = 16 * 1024 * 1024;

void say(const SourceContext& source, const QString& line) {
  if (source.show_line)
    source.show_line(line);
}

// What a transfer tells the user while it waits.
TransferWatch watch_for(const SourceContext& source) {
  return {.on_reply = {},
          .on_quiet = [&source](const QuietSpell& spell) { say(source, quiet_line(spell)); }};
}

// Whether a body begins, after white space, as markup does: a web page, whatever it was sent as.
bool begins_with_markup(const QByteArray& body) {
  const auto first = std::find_if(body.begin(), body.end(), [](char c) {
    return c != ' ' && c != '\t' && c != '\r' && c != '\n';
  });
  return first != body.end() && *first == '<';
}

// Streams the image at `url` into `file` and reads it back; yields the reason when that failed
// or when the file is no image for `target`, with `failure` saying which.
std::optional<QString> fetch_image(const QString& url, const ImageTarget& target, ImageFile& file,
                                   const SourceContext& source, EarlyFailure& failure) {
  say(source, image_download_line(url));
  const BodySink write = [&file](const char* data, size_t size) { return file.write(data, size); };
  const HttpRequest request{
      .url = url,
      .what = QStringLiteral("the image"),
      .max_size = max_image_size,
      .too_large = QStringLiteral("the image is larger than %1 MiB, which no ESP8266 can hold")
                       .arg(max_image_size / (1024 * 1024))};
  TransferWatch watch = watch_for(source);
  watch.on_reply = [&source](curl_off_t length) {
    if (length >= 0)
      say(source, image_length_line(length));
  };
  failure.transfer = http_get(request, source.network, source.stop, write, watch);
  const HttpResult& result = failure.transfer;
  file.finish(!result.failed());
  // When the file failed, libcurl only knows that its write was cut short; the file's own
  // reason is the one that helps the user.
  if (!file.problem().isEmpty()) {
    failure.image_not_kept = true;
    return file.problem();
  }
  if (result.failed())
    return result.problem;
  ImageCheck check;
  // Summed only where the catalogue gives a sum to compare with.
  QCryptographicHash sum(QCryptographicHash::Sha256);
  if (!file.read_back(check, target.sha256.isEmpty() ? nullptr : &sum)) {
    failure.image_not_kept = true;
    return file.problem();
  }
  const ImageOrigin origin{url, result.content_type};
  QString image_problem = check.problem(origin, target);
  if (image_problem.isEmpty())
    image_problem = sha256_problem(sum.result(), origin, target);
  if (!image_problem.isEmpty()) {
    failure.image_refused = true;
    return image_problem;
  }
  return std::nullopt;
}

} // namespace

NetworkSettings default_network_settings() {
  NetworkSettings settings;
  settings.catalogue_url = QLatin1StringView(flasher_catalogue_server) +
                           QStringLiteral("/firmware/node/firmware-mapping.json");
  return settings;
}

std::optional<QJsonValue> get_firmware_data(const QString& board_name, const SourceContext& source,
                                            EarlyFailure* failure) {
  QByteArray body;
  const BodySink keep = [&body](const char* data, size_t size) {
    body.append(data, static_cast<qsizetype>(size));
    return size;
  };
  const HttpRequest request{
      .url = source.network.catalogue_url,
      .what = QStringLiteral("the catalogue"),
      .max_size = max_catalogue_size,
      .too_large =
          QStringLiteral("the catalogue is larger than %1 MiB, which no catalogue should be")
              .arg(max_catalogue_size / (1024 * 1024))};
  // A build from a clone has no catalogue address: said at once, as no wait could bring it.
  if (is_placeholder_address(request.url)) {
    source.show_error(QStringLiteral("Error"),
                      QStringLiteral("Failed to retrieve firmware data: this build has no "
                                     "catalogue address"));
    if (failure != nullptr) {
      *failure = {.step = EarlyFailure::Step::catalogue,
                  .requested = request.url,
                  .no_catalogue_address = true,
                  .board = board_name};
      failure->transfer.url = request.url;
    }
    return std::nullopt;
  }
  say(source, catalogue_fetch_line(request.url));
  EarlyFailure why{.step = EarlyFailure::Step::catalogue,
                   .requested = request.url,
                   .transfer =
                       http_get(request, source.network, source.stop, keep, watch_for(source)),
                   .board = board_name};
  QString problem = why.transfer.problem;
  CatalogueLookup lookup;
  if (problem.isEmpty()) {
    lookup = find_board_entry(body, board_name);
    problem = lookup.problem;
    why.catalogue_unusable = !problem.isEmpty();
    why.body_is_markup = why.catalogue_unusable && begins_with_markup(body);
  }
  if (!problem.isEmpty()) {
    source.show_error(QStringLiteral("Error"),
                      QStringLiteral("Failed to retrieve firmware data: ") + problem);
  } else if (!lookup.entry) {
    why.step = EarlyFailure::Step::board;
    why.similar = lookup.similar;
    why.similar_left_out = lookup.similar_left_out;
    why.listed_without_firmware = lookup.listed_without_firmware;
  }
  if (failure != nullptr && !lookup.entry)
    *failure = std::move(why);
  return lookup.entry;
}

std::optional<FirmwareImage> download_firmware(const QString& url, const ImageTarget& target,
                                               const SourceContext& source, EarlyFailure* failure) {
  EarlyFailure why{.step = EarlyFailure::Step::image,
                   .requested = url,
                   .catalogue_came_from = source.network.catalogue_url,
                   .board = target.board};
  why.transfer.url = url;
  const auto [firmware_path, no_place] = image_place(source.temp_dir, source.user_home);
  ImageFile file(firmware_path);
  // Nothing is fetched that could not be kept.
  why.image_not_kept = firmware_path.isEmpty();
  const std::optional<QString> problem =
      firmware_path.isEmpty() ? no_place : fetch_image(url, target, file, source, why);
  if (problem) {
    source.show_error(QStringLiteral("Download Error"),
                      QStringLiteral("Failed to download firmware: ") + *problem);
    if (failure != nullptr)
      *failure = std::move(why);
    return std::nullopt;
  }
  FirmwareImage image = file.hand_over();
  struct stat status {};
  if (::fstat(image.fd(), &status) == 0)
    say(source, image_verdict_line(status.st_size, target));
  return image;
}
