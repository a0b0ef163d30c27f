// The HTTPS client that the catalogue and the image are fetched with: libcurl's settings, one
// GET at a time on the calling thread, driven on libcurl's multi interface so that a stop and
// the program's own limits are seen at once, and what came of it.
#pragma once

#include "proxy_choice.h"
#include "stop_flag.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <curl/curl.h>
#include <functional>
#include <optional>

struct NetworkSettings {
  QString catalogue_url;
  // A CA bundle to trust instead of the system's; empty means the system's store.
  QString ca_file;
  // No limit on the whole transfer (a big image on a slow line must finish), but a connection
  // that cannot be made, or that stops delivering bytes, must not hang a run for ever.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // How long a transfer may receive nothing before the user is told that it waits.
  std::chrono::milliseconds quiet_notice{std::chrono::seconds(10)};
};

// libcurl's global set-up, for as long as this lives. Made once, before any thread starts.
class HttpClientSetup {
public:
  HttpClientSetup();
  HttpClientSetup(const HttpClientSetup&) = delete;
  HttpClientSetup& operator=(const HttpClientSetup&) = delete;
  ~HttpClientSetup();
};

// Takes one piece of a body; returns how many of its bytes it really kept.
using BodySink = std::function<size_t(const char* data, size_t size)>;

struct HttpRequest {
  QString url;
  QString what = QStringLiteral("the download"); // what is fetched, as the reasons name it
  curl_off_t max_size = 0;                       // a body past this many bytes is cut off
  QString too_large;                             // the reason given then
};

// A time during which a transfer has received nothing, as it reaches the settings' notice.
struct QuietSpell {
  bool connecting = false; // no connection yet; else connected, and nothing more has come
  QString host;            // of the address being fetched, after any redirect
  std::chrono::milliseconds quiet_for{0};
  std::chrono::milliseconds limit{0}; // when the transfer is given up, counted as quiet_for is
};

// What a caller hears of a transfer while it runs, on the calling thread, never from inside
// libcurl. Either may be empty.
struct TransferWatch {
  // The reply that carries the body has begun, and announces `length` bytes (-1: it gives none).
  std::function<void(curl_off_t length)> on_reply;
  // Once for each quiet spell that reaches NetworkSettings::quiet_notice.
  std::function<void(const QuietSpell& spell)> on_quiet;
};

// What came of one GET, with what libcurl and the server said of it.
struct HttpResult {
  QString problem; // why it failed, for the user; empty when it did not
  CURLcode code = CURLE_OK;
  long http_status = 0;       // the last reply's; 0 when none came
  long proxy_status = 0;      // a proxy's reply to the request for a tunnel; 0 when none came
  long certificate_check = 0; // the verification's result (CURLINFO_SSL_VERIFYRESULT)
  QByteArray content_type;    // the last reply's Content-Type; empty when it gave none
  QByteArray retry_after;     // the last reply's Retry-After, cut short; empty when it gave none
  QString url;                // the web address last asked for, after any redirect
  // The proxy that request went through, chosen by choose_proxy(); none for a direct one.
  std::optional<ProxySetting> proxy;
  bool proxy_reached = false; // a connection to that proxy was made
  bool stopped = false;       // the user quit during the transfer
  bool too_large = false;     // the body passed the request's limit
  bool stalled = false;       // connected, but nothing came for the settings' stall limit

  bool failed() const { return !problem.isEmpty(); }
};

// Whether the client fetches `url`: an absolute http or https URL with a host, well-formed.
bool is_web_address(const QString& url);

// A time limit as the program's words give it: "60 seconds", "1 second", "0.25 seconds".
QString in_seconds(std::chrono::milliseconds limit);

// Runs one GET, handing the body to `sink` piece by piece, and ends it early once the body is
// past the request's limit, once `stop` is requested, or once the transfer has been quiet past
// one of the settings' limits. Redirects are followed, each request through the proxy that
// choose_proxy() gives for its address in this process's environment.
HttpResult http_get(const HttpRequest& request, const NetworkSettings& network, StopFlag stop,
                    const BodySink& sink, const TransferWatch& watch = {});
