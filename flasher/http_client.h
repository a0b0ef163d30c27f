// The HTTPS client that the catalogue and the image are fetched with: libcurl's settings, one
// GET at a time on the calling thread, and what came of it.
#pragma once

#include "stop_flag.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <curl/curl.h>
#include <functional>

struct NetworkSettings {
  QString catalogue_url;
  // A CA bundle to trust instead of the system's; empty means the system's store.
  QString ca_file;
  // No limit on the whole transfer (a big image on a slow line must finish), but a connection
  // that cannot be made, or that stops delivering bytes, must not hang a run for ever.
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{60};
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
  curl_off_t max_size = 0; // a body past this many bytes is cut off
  QString too_large;       // the reason given then
};

// What came of one GET, with what libcurl and the server said of it.
struct HttpResult {
  QString problem; // why it failed, for the user; empty when it did not
  CURLcode code = CURLE_OK;
  long http_status = 0;       // the last reply's; 0 when none came
  long certificate_check = 0; // the verification's result (CURLINFO_SSL_VERIFYRESULT)
  QByteArray content_type;    // the last reply's Content-Type; empty when it gave none
  bool stopped = false;       // the user quit during the transfer
  bool too_large = false;     // the body passed the request's limit

  bool failed() const { return !problem.isEmpty(); }
};

// Whether the client fetches `url`: an absolute http or https URL with a host, well-formed.
bool is_web_address(const QString& url);

// Runs one GET, handing the body to `sink` piece by piece, and ends it early once the body is
// past the request's limit or `stop` is requested.
HttpResult http_get(const HttpRequest& request, const NetworkSettings& network, StopFlag stop,
                    const BodySink& sink);
