// One GET over libcurl, with the settings that every transfer shares, driven on the multi
// interface: the easy interface looks at the stop flag and at its own limits about once a
// second, which a user who closes the window during a stalled download would wait out.
// Redirects are followed here, one request at a time, so that each request goes through the
// proxy chosen for its own address, and libcurl reads no proxy variable itself.
#include "http_client.h"

#include "flasher_version.h"
#include "proxy_choice.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QUrl>
#include <algorithm>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The size of each piece of the body that libcurl hands over.
constexpr long receive_buffer_size = 8192;
// Image hosts commonly redirect once or twice; more than this is a loop.
constexpr long max_redirects = 5;
// An HTTP date, the longer form of a Retry-After, is 29 characters.
constexpr qsizetype max_retry_after = 64;
// The longest wait for the network before the stop flag is looked at again: a stop ends the
// transfer within this, well inside the fifth of a second that a user takes for "at once".
constexpr milliseconds stop_check_interval{50};

struct Transfer {
  const BodySink* sink;
  CURL* curl;
  curl_off_t max_size;
  curl_off_t received = 0;
  bool too_large = false;
  // Whether a connection is being made: from the start, and again whenever a socket is opened
  // for a new one (after a redirect to another host). libcurl's own connect limit holds then;
  // the stall limit holds once the request is on its way.
  bool connecting = true;
  // Whether a socket of the request got as far as a connection, known as it is closed: a proxy
  // that takes the connection and never answers leaves no other trace in libcurl 8.
  bool socket_connected = false;
  Clock::time_point quiet_since = Clock::now();
  bool quiet_told = false;
  // The reply that carries the body: its headers are in, with the length they announce.
  bool reply_began = false;
  bool reply_told = false;
  curl_off_t reply_length = -1;
  // The last reply's Retry-After: how long a server that limits how often it is asked wants to
  // be left alone.
  QByteArray retry_after = {};
};

void heard_from(Transfer& transfer) {
  transfer.quiet_since = Clock::now();
  transfer.quiet_told = false;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  heard_from(*transfer);
  // A redirect's body is nobody's.
  if (!transfer->reply_began)
    return bytes;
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

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  heard_from(*transfer);
  if (transfer->reply_began)
    return bytes;
  // A proxy's own reply is not passed here, so each status line begins a reply of the server's:
  // a redirect, or the one that carries the body.
  const QByteArray line = QByteArray(data, static_cast<qsizetype>(bytes)).trimmed();
  static constexpr QByteArrayView length_field("content-length:");
  static constexpr QByteArrayView retry_field("retry-after:");
  if (line.startsWith("HTTP/")) {
    transfer->reply_length = -1;
    transfer->retry_after.clear();
  } else if (line.size() > retry_field.size() &&
             line.first(retry_field.size()).toLower() == retry_field) {
    // A number of seconds or a date: a longer value is none that the advice can read.
    transfer->retry_after = line.mid(retry_field.size()).trimmed().left(max_retry_after);
  } else if (line.size() > length_field.size() &&
             line.first(length_field.size()).toLower() == length_field) {
    bool is_number = false;
    const qlonglong length = line.mid(length_field.size()).trimmed().toLongLong(&is_number);
    transfer->reply_length = is_number && length >= 0 ? length : -1;
  } else if (line.isEmpty()) {
    // The headers' end.
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    transfer->reply_began = status >= 200 && status < 300;
  }
  return bytes;
}

int on_connected(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->connecting = false;
  heard_from(*transfer);
  return CURL_PREREQFUNC_OK;
}

int on_socket(void* user, curl_socket_t, curlsocktype purpose) {
  auto* transfer = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && !transfer->connecting) {
    transfer->connecting = true;
    heard_from(*transfer);
  }
  return CURL_SOCKOPT_OK;
}

int on_closing(void* user, curl_socket_t socket) {
  auto* transfer = static_cast<Transfer*>(user);
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) == 0)
    transfer->socket_connected = true;
  return ::close(socket);
}

// The settings every GET shares. Verification is libcurl's default; it is set here all the same
// so that nobody turns it off by accident.
void configure(CURL* curl, const NetworkSettings& network, const QByteArray& ca_file,
               Transfer* transfer, char* errors) {
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Many hosts refuse or throttle a request that names no program; libcurl sends none itself.
  static const QByteArray user_agent = QByteArray("velkor-flasher/") + flasher_version;
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.constData());
  // A catalogue entry is outside input: only web URLs are fetched (and a redirect only to https,
  // see http_get).
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.isEmpty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.constData());
  // An error status is a failure, and its body is never written anywhere.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(
      curl, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::max<milliseconds::rep>(network.connect_timeout.count(), 1)));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, transfer->max_size);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receive_buffer_size);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, transfer);
  // A proxy's reply to the request for a tunnel is not the server's.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, transfer);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, on_socket);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, transfer);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, on_closing);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, transfer);
}

// One request's address and proxy: the proxy chosen for it, or "" for none, and an empty
// no_proxy, so that libcurl reads neither from the environment.
void aim(CURL* curl, const QByteArray& url, const QByteArray& proxy) {
  curl_easy_setopt(curl, CURLOPT_URL, url.constData());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.constData());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
}

// The program's own words for what it gave up on after one of its own limits; empty for any
// other failure, which libcurl describes.
QString reason_in_our_words(CURLcode code, const NetworkSettings& network) {
  switch (code) {
  case CURLE_OPERATION_TIMEDOUT:
    // The one time limit libcurl is given is the connection's (name lookup and TLS handshake
    // included); the stall is the program's own.
    return QStringLiteral("no connection to the server could be made within %1")
        .arg(in_seconds(network.connect_timeout));
  default:
    return {};
  }
}

QString host_of(const QString& url) {
  return QUrl(url).host();
}

milliseconds rounded_up(Clock::duration duration) {
  return std::max(std::chrono::ceil<milliseconds>(duration), milliseconds(0));
}

// Drives one request until it ends, the user stops it, or it has been quiet past the stall
// limit; says so in `result` (its code, `stopped`, `stalled`).
CURLMcode drive(CURLM* multi, Transfer& transfer, const NetworkSettings& network, StopFlag stop,
                const TransferWatch& watch, const QString& url, HttpResult& result) {
  for (;;) {
    int running = 0;
    if (const CURLMcode driven = curl_multi_perform(multi, &running); driven != CURLM_OK)
      return driven;
    bool finished = false;
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi, &queued))
      if (message->msg == CURLMSG_DONE) {
        result.code = message->data.result;
        finished = true;
      }
    // Told also when the whole body came in one go, so that what the user reads does not
    // depend on the speed of the line.
    if (transfer.reply_began && !std::exchange(transfer.reply_told, true) && watch.on_reply)
      watch.on_reply(transfer.reply_length);
    if (finished)
      return CURLM_OK;
    if (stop.requested()) {
      result.stopped = true;
      return CURLM_OK;
    }
    const Clock::duration quiet = Clock::now() - transfer.quiet_since;
    if (!transfer.connecting && quiet >= network.stall_timeout) {
      result.stalled = true;
      return CURLM_OK;
    }
    const milliseconds limit =
        transfer.connecting ? network.connect_timeout : network.stall_timeout;
    if (!transfer.quiet_told && quiet >= network.quiet_notice && network.quiet_notice < limit) {
      transfer.quiet_told = true;
      if (watch.on_quiet)
        watch.on_quiet({.connecting = transfer.connecting,
                        .host = host_of(url),
                        .quiet_for = network.quiet_notice,
                        .limit = limit});
      continue;
    }
    // Woken by the network, by libcurl's own timers, or in time for the next check of ours.
    milliseconds wait = stop_check_interval;
    if (!transfer.connecting)
      wait = std::min(wait, rounded_up(network.stall_timeout - quiet));
    if (!transfer.quiet_told && network.quiet_notice < limit)
      wait = std::min(wait, rounded_up(network.quiet_notice - quiet));
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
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

QString in_seconds(milliseconds limit) {
  if (limit == std::chrono::seconds(1))
    return QStringLiteral("1 second");
  if (limit.count() % 1000 == 0)
    return QStringLiteral("%1 seconds").arg(limit.count() / 1000);
  return QStringLiteral("%1 seconds").arg(QString::number(limit.count() / 1000.0, 'g', 6));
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
                    const BodySink& sink, const TransferWatch& watch) {
  HttpResult result;
  result.url = request.url;
  // libcurl refuses other schemes too, but would guess one for an address without any, and go
  // looking up a bare name.
  if (!is_web_address(request.url)) {
    result.code = CURLE_UNSUPPORTED_PROTOCOL;
    result.problem =
        QStringLiteral("the address is not an http or https address, which is refused");
    return result;
  }
  // Declared before the handles, which point at both until their cleanup: the multi handle's
  // cleanup closes the connections it keeps, through on_closing, after the last request.
  char errors[CURL_ERROR_SIZE] = {};
  Transfer transfer{.sink = &sink, .curl = nullptr, .max_size = request.max_size};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              &curl_multi_cleanup);
  if (!curl || !multi) {
    result.code = CURLE_FAILED_INIT;
    result.problem = QStringLiteral("the HTTP client could not be initialised");
    return result;
  }
  transfer.curl = curl.get();
  const QByteArray ca_file = QFile::encodeName(network.ca_file);
  configure(curl.get(), network, ca_file, &transfer, errors);
  const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

  CURLMcode driven = CURLM_OK;
  QString url = request.url;
  for (long redirects = 0;; ++redirects) {
    result.url = url;
    result.proxy = choose_proxy(url, environment);
    transfer.socket_connected = false;
    const QByteArray address = url.toUtf8();
    const QByteArray proxy = result.proxy ? result.proxy->value.toUtf8() : QByteArray("");
    aim(curl.get(), address, proxy);
    if (curl_multi_add_handle(multi.get(), curl.get()) != CURLM_OK) {
      result.code = CURLE_FAILED_INIT;
      result.problem = QStringLiteral("the HTTP client could not be initialised");
      return result;
    }
    {
      // Removing the handle ends the request there and then, whatever it was doing.
      const auto detach = qScopeGuard([&] { curl_multi_remove_handle(multi.get(), curl.get()); });
      driven = drive(multi.get(), transfer, network, stop, watch, url, result);
      curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.http_status);
      curl_easy_getinfo(curl.get(), CURLINFO_HTTP_CONNECTCODE, &result.proxy_status);
      curl_easy_getinfo(curl.get(), CURLINFO_SSL_VERIFYRESULT, &result.certificate_check);
      // Every connection of a request through a proxy is the proxy's.
      curl_off_t connected_after = 0;
      curl_easy_getinfo(curl.get(), CURLINFO_CONNECT_TIME_T, &connected_after);
      result.proxy_reached = result.proxy && (connected_after > 0 || transfer.socket_connected ||
                                              result.proxy_status != 0);
      const char* type = nullptr;
      result.content_type.clear();
      if (curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type) == CURLE_OK &&
          type != nullptr)
        result.content_type = QByteArray(type);
      result.retry_after = transfer.retry_after;
      if (result.stopped) {
#if LIBCURL_VERSION_NUM >= 0x075700
        // A name lookup still under way is left to end on its own thread instead of being
        // waited for: the user is quitting.
        curl_easy_setopt(curl.get(), CURLOPT_QUICK_EXIT, 1L);
#endif
        break;
      }
    }
    if (result.stalled || driven != CURLM_OK || result.code != CURLE_OK ||
        result.http_status < 300 || result.http_status >= 400)
      break;
    const char* target = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &target);
    if (target == nullptr)
      break; // a 3xx with nowhere to go is the reply itself
    const QString next = QString::fromUtf8(target);
    const bool is_web = is_web_address(next);
    // A redirect may only lead to https, never from an https host down to plain http or to
    // another scheme.
    if (!is_web || QUrl(next).scheme() != QLatin1String("https")) {
      result.code = CURLE_UNSUPPORTED_PROTOCOL;
      result.problem = QStringLiteral("the server redirected %1 to an address that is not https, "
                                      "which is refused")
                           .arg(request.what);
      // The refused address is the last one asked for, as where libcurl follows redirects.
      if (is_web)
        result.url = next;
      return result;
    }
    if (redirects == max_redirects) {
      result.code = CURLE_TOO_MANY_REDIRECTS;
      result.problem =
          QStringLiteral("the server redirected %1 more than %2 times, which is taken for a loop")
              .arg(request.what)
              .arg(max_redirects);
      return result;
    }
    url = next;
  }

  if (result.stopped) {
    result.code = CURLE_ABORTED_BY_CALLBACK;
    result.problem = QStringLiteral("stopped");
    return result;
  }
  if (result.stalled) {
    result.code = CURLE_OPERATION_TIMEDOUT;
    result.problem =
        QStringLiteral("the server sent no data for %1").arg(in_seconds(network.stall_timeout));
    return result;
  }
  if (driven != CURLM_OK) {
    result.code = CURLE_FAILED_INIT;
    result.problem = QString::fromUtf8(curl_multi_strerror(driven));
    return result;
  }
  if (result.code == CURLE_OK)
    return result;
  result.too_large = transfer.too_large || result.code == CURLE_FILESIZE_EXCEEDED;
  if (result.too_large)
    result.problem = request.too_large;
  else if (QString reason = reason_in_our_words(result.code, network); !reason.isEmpty())
    result.problem = reason;
  else if (result.proxy_status >= 300)
    // libcurl says the address returned it.
    result.problem = QStringLiteral("the proxy answered the request for a tunnel with status %1")
                         .arg(result.proxy_status);
  else
    result.problem =
        QString::fromUtf8(errors[0] != '\0' ? errors : curl_easy_strerror(result.code)).trimmed();
  return result;
}
