// One GET over libcurl, with the settings that every transfer shares.
#include "http_client.h"

#include <QFile>
#include <QUrl>
#include <memory>

namespace {

// The size of each piece of the body that libcurl hands over.
constexpr long receive_buffer_size = 8192;
// Image hosts commonly redirect once or twice; more than this is a loop.
constexpr long max_redirects = 5;

struct Transfer {
  const BodySink* sink;
  StopFlag stop;
  curl_off_t max_size;
  curl_off_t received = 0;
  bool too_large = false;
  // How many requests got as far as a connection (TLS handshake included): one for the first
  // request and one for each redirect followed, unless one of them never connected.
  long connections = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // libcurl refuses a declared length past the limit before the body starts; a body without
  // one (chunked, or ended by closing the connection) is counted here.
  if (bytes > static_cast<size_t>(transfer->max_size - transfer->received)) {
    transfer->too_large = true;
    return 0;
  }
  const size_t kept = (*transfer->sink)(data, bytes);
  transfer->received += static_cast<curl_off_t>(kept);
  return kept;
}

int on_connected(void* user, char*, char*, int, int) {
  ++static_cast<Transfer*>(user)->connections;
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return aborts the transfer: the user is quitting.
  return static_cast<Transfer*>(user)->stop.requested() ? 1 : 0;
}

// The settings every GET shares. Verification is libcurl's default; it is set here all the same
// so that nobody turns it off by accident.
void configure(CURL* curl, const QByteArray& url, const NetworkSettings& network,
               const QByteArray& ca_file, Transfer* transfer, char* errors) {
  curl_easy_setopt(curl, CURLOPT_URL, url.constData());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A catalogue entry is outside input: only web URLs are fetched, and a redirect may only lead
  // to https, never from an https host down to plain http or to another scheme.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.isEmpty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.constData());
  // An error status is a failure, and its body is never written anywhere.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(network.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(network.stall_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, transfer->max_size);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receive_buffer_size);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, transfer);
}

QString in_seconds(std::chrono::seconds limit) {
  return limit.count() == 1 ? QStringLiteral("1 second")
                            : QStringLiteral("%1 seconds").arg(limit.count());
}

// The program's own words for what it refused itself or gave up on after one of its own limits;
// empty for any other failure, which libcurl describes.
QString reason_in_our_words(CURLcode code, const Transfer& transfer, long redirects,
                            const NetworkSettings& network) {
  switch (code) {
  case CURLE_UNSUPPORTED_PROTOCOL:
    // The first address was checked before the request, so once that request has connected
    // this is a redirect's.
    if (redirects > 0 || transfer.connections > 0)
      return QStringLiteral("the server redirected the download to an address that is not "
                            "https, which is refused");
    return {};
  case CURLE_TOO_MANY_REDIRECTS:
    return QStringLiteral("the server redirected the download more than %1 times, which is taken "
                          "for a loop")
        .arg(max_redirects);
  case CURLE_OPERATION_TIMEDOUT:
    // No time limit is set on the whole transfer: either the connection (name lookup and TLS
    // handshake included) was not made in time, or the transfer stalled.
    if (transfer.connections <= redirects)
      return QStringLiteral("no connection to the server could be made within %1")
          .arg(in_seconds(network.connect_timeout));
    return QStringLiteral("the server sent no data for %1").arg(in_seconds(network.stall_timeout));
  default:
    return {};
  }
}

} // namespace

bool is_web_address(const QString& url) {
  const QUrl address(url, QUrl::StrictMode);
  return address.isValid() &&
         (address.scheme() == QLatin1String("https") ||
          address.scheme() == QLatin1String("http")) &&
         !address.host().isEmpty();
}

HttpClientSetup::HttpClientSetup() {
  // A libcurl whose set-up is thread-safe sets itself up in the first run's curl_easy_init, so
  // that start-up does not wait for OpenSSL's; an older one is set up here, before any thread.
  if (!(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_THREADSAFE))
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

HttpClientSetup::~HttpClientSetup() {
  curl_global_cleanup();
}

HttpResult http_get(const HttpRequest& request, const NetworkSettings& network, StopFlag stop,
                    const BodySink& sink) {
  HttpResult result;
  // libcurl refuses other schemes too, but would guess one for an address without any, and go
  // looking up a bare name.
  if (!is_web_address(request.url)) {
    result.code = CURLE_UNSUPPORTED_PROTOCOL;
    result.problem =
        QStringLiteral("the address is not an http or https address, which is refused");
    return result;
  }
  // Declared before the handle, which points at both until its cleanup.
  char errors[CURL_ERROR_SIZE] = {};
  Transfer transfer{&sink, stop, request.max_size};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    result.code = CURLE_FAILED_INIT;
    result.problem = QStringLiteral("the HTTP client could not be initialised");
    return result;
  }
  const QByteArray url = request.url.toUtf8();
  const QByteArray ca_file = QFile::encodeName(network.ca_file);
  configure(curl.get(), url, network, ca_file, &transfer, errors);
  result.code = curl_easy_perform(curl.get());
  long redirects = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.http_status);
  curl_easy_getinfo(curl.get(), CURLINFO_SSL_VERIFYRESULT, &result.certificate_check);
  const char* type = nullptr;
  if (curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
    result.content_type = QByteArray(type);
  if (result.code == CURLE_OK)
    return result;
  result.stopped = result.code == CURLE_ABORTED_BY_CALLBACK && stop.requested();
  result.too_large =
      !result.stopped && (transfer.too_large || result.code == CURLE_FILESIZE_EXCEEDED);
  if (result.stopped)
    result.problem = QStringLiteral("stopped");
  else if (result.too_large)
    result.problem = request.too_large;
  else if (QString reason = reason_in_our_words(result.code, transfer, redirects, network);
           !reason.isEmpty())
    result.problem = reason;
  else
    result.problem =
        QString::fromUtf8(errors[0] != '\0' ? errors : curl_easy_strerror(result.code)).trimmed();
  return result;
}
