// How promptly a transfer ends, for bench/run: the time from a stop request to the end of a
// stalled transfer, and the time a stalled transfer runs past its stall limit, through the
// program's own client or through libcurl's easy interface with a progress callback and its
// low-speed limit, as the program used to drive it. Prints "ms <milliseconds>".
//   bench_stop stop|stall program|reference URL CA_FILE
// stop: the transfer is stopped a little while after its first byte (or, for an address that
// never answers, after its request is out); stall: it is left to its stall limit of 1 second.
#include "http_client.h"

#include <QCoreApplication>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <random>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Each whole seconds, as libcurl's low-speed limit takes only those.
constexpr std::chrono::seconds stall_limit(1);
constexpr std::chrono::seconds no_stall(60);

struct Watch {
  std::atomic<bool> stop{false};
  std::atomic<bool> first_byte{false};
  Clock::time_point last_byte = Clock::now();
};

void program_get(const char* url, const char* ca, bool stall, Watch& watch) {
  NetworkSettings network;
  network.ca_file = QString::fromLocal8Bit(ca);
  network.stall_timeout = stall ? stall_limit : no_stall;
  const BodySink sink = [&watch](const char*, size_t size) {
    watch.last_byte = Clock::now();
    watch.first_byte = true;
    return size;
  };
  http_get({.url = QString::fromLocal8Bit(url), .max_size = 1 << 30, .too_large = {}}, network,
           &watch.stop, sink);
}

size_t reference_body(char*, size_t size, size_t count, void* user) {
  auto* watch = static_cast<Watch*>(user);
  watch->last_byte = Clock::now();
  watch->first_byte = true;
  return size * count;
}

int reference_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Watch*>(user)->stop ? 1 : 0;
}

void reference_get(const char* url, const char* ca, bool stall, Watch& watch) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url);
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>((stall ? stall_limit : no_stall).count()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, reference_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &watch);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, reference_progress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &watch);
  curl_easy_perform(curl.get());
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[1], "stop") != 0 && std::strcmp(argv[1], "stall") != 0)) {
    std::fprintf(stderr, "usage: %s stop|stall program|reference URL CA_FILE\n", argv[0]);
    return 2;
  }
  QCoreApplication app(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const bool stall = std::strcmp(argv[1], "stall") == 0;
  const bool program = std::strcmp(argv[2], "program") == 0;
  Watch watch;
  std::atomic<bool> ended{false};
  Clock::time_point end;
  std::thread transfer([&] {
    (program ? program_get : reference_get)(argv[3], argv[4], stall, watch);
    end = Clock::now();
    ended = true;
  });
  const Clock::time_point start = Clock::now();
  double result = 0;
  if (stall) {
    transfer.join();
    if (!watch.first_byte) {
      std::fprintf(stderr, "bench_stop: no byte came before the stall\n");
      return 1;
    }
    result = std::chrono::duration<double, std::milli>(end - watch.last_byte).count() -
             std::chrono::duration<double, std::milli>(stall_limit).count();
  } else {
    // Stopped at a moment of the stall that the transfer's own rhythm does not decide: after the
    // first byte, or a while after the start where none ever comes, and then up to 0.3 s more.
    while (!watch.first_byte && since(start) < 300)
      std::this_thread::sleep_for(milliseconds(5));
    std::mt19937 random(std::random_device{}());
    std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(50, 300)(random)));
    if (ended) {
      std::fprintf(stderr, "bench_stop: the transfer ended before the stop\n");
      return 1;
    }
    const Clock::time_point asked = Clock::now();
    watch.stop = true;
    transfer.join();
    result = std::chrono::duration<double, std::milli>(end - asked).count();
  }
  if (transfer.joinable())
    transfer.join();
  std::printf("ms %.3f\n", result);
  curl_global_cleanup();
  return 0;
}
