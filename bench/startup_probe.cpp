// Measures how long a program takes from exec until its window is mapped and fully drawn, as
// the X server sees it, and its resident memory a second after that. For bench/run.
//   startup_probe TITLE PROGRAM [ARGS...]
// Prints "mapped_ms M drawn_ms D rss_kib R".
//
// It watches the root window for new top-level windows and puts a DAMAGE watch on each as it
// is created, before it can be drawn. Once the window with TITLE is mapped, each report of
// drawing is followed by a copy of the window's picture. When a second has passed without any
// drawing, the last picture is the finished one, and "drawn" is the first moment the picture
// was already that one. Memory is read at the end of that quiet second.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <xcb/damage.h>
#include <xcb/xcb.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto quiet_period = std::chrono::milliseconds(1000);
constexpr auto give_up_after = std::chrono::seconds(30);

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "startup_probe: %s\n", what);
  std::exit(1);
}

double ms_since(Clock::time_point start, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - start).count();
}

std::string property_text(xcb_connection_t* x, xcb_window_t window, xcb_atom_t property) {
  const auto cookie = xcb_get_property(x, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(x, cookie, nullptr);
  if (reply == nullptr)
    return {};
  std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<size_t>(xcb_get_property_value_length(reply)));
  std::free(reply);
  return text;
}

xcb_atom_t atom(xcb_connection_t* x, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, std::strlen(name), name), nullptr);
  if (reply == nullptr)
    fail("cannot intern an atom");
  const xcb_atom_t result = reply->atom;
  std::free(reply);
  return result;
}

// A fingerprint of the window's picture as it is on the screen now.
std::optional<unsigned long long> picture(xcb_connection_t* x, xcb_window_t window) {
  xcb_get_geometry_reply_t* geometry =
      xcb_get_geometry_reply(x, xcb_get_geometry(x, window), nullptr);
  if (geometry == nullptr)
    return std::nullopt;
  const auto cookie = xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geometry->width,
                                    geometry->height, ~0U);
  std::free(geometry);
  xcb_get_image_reply_t* image = xcb_get_image_reply(x, cookie, nullptr);
  if (image == nullptr)
    return std::nullopt;
  unsigned long long hash = 1469598103934665603ULL; // FNV-1a
  const uint8_t* data = xcb_get_image_data(image);
  for (int i = 0, n = xcb_get_image_data_length(image); i < n; ++i)
    hash = (hash ^ data[i]) * 1099511628211ULL;
  std::free(image);
  return hash;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

void end_child(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) { // 5 s, then it is killed
    if (waitpid(pid, nullptr, WNOHANG) == pid)
      return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TITLE PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  const std::string title = argv[1];
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x))
    fail("cannot connect to the X server");
  xcb_damage_query_version_reply_t* version = xcb_damage_query_version_reply(
      x, xcb_damage_query_version(x, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr);
  const xcb_query_extension_reply_t* damage_extension = xcb_get_extension_data(x, &xcb_damage_id);
  if (version == nullptr || damage_extension == nullptr || !damage_extension->present)
    fail("the X server has no DAMAGE extension");
  std::free(version);
  const uint8_t damage_notify = damage_extension->first_event + XCB_DAMAGE_NOTIFY;
  const xcb_atom_t net_wm_name = atom(x, "_NET_WM_NAME");
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
  std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr)); // the watch is on

  const Clock::time_point start = Clock::now();
  const pid_t child = fork();
  if (child < 0)
    fail("cannot fork");
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }

  std::map<xcb_window_t, xcb_damage_damage_t> watches;
  xcb_window_t target = XCB_NONE;
  Clock::time_point mapped{};
  Clock::time_point last_drawing{};
  std::vector<std::pair<Clock::time_point, unsigned long long>> pictures;
  const auto take_picture = [&](Clock::time_point when) {
    if (const auto hash = picture(x, target))
      pictures.emplace_back(when, *hash);
  };
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now - start > give_up_after) {
      end_child(child);
      fail("no window with that title was drawn in time");
    }
    if (target != XCB_NONE && now - last_drawing > quiet_period)
      break;
    if (waitpid(child, nullptr, WNOHANG) == child)
      fail("the program ended before its window was drawn");
    xcb_generic_event_t* event = xcb_poll_for_event(x);
    if (event == nullptr) {
      if (xcb_connection_has_error(x))
        fail("lost the X server");
      pollfd fd{xcb_get_file_descriptor(x), POLLIN, 0};
      poll(&fd, 1, 10);
      continue;
    }
    const Clock::time_point when = Clock::now();
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_CREATE_NOTIFY) {
      const auto* created = reinterpret_cast<xcb_create_notify_event_t*>(event);
      const xcb_damage_damage_t damage = xcb_generate_id(x);
      xcb_damage_create(x, damage, created->window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
      watches[created->window] = damage;
      xcb_flush(x);
    } else if (type == XCB_MAP_NOTIFY && target == XCB_NONE) {
      const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
      if (property_text(x, map->window, net_wm_name) == title ||
          property_text(x, map->window, XCB_ATOM_WM_NAME) == title) {
        target = map->window;
        mapped = last_drawing = when;
        take_picture(when);
      }
    } else if (type == damage_notify) {
      const auto* drawn = reinterpret_cast<xcb_damage_notify_event_t*>(event);
      xcb_damage_subtract(x, drawn->damage, XCB_NONE, XCB_NONE);
      xcb_flush(x);
      if (drawn->drawable == target && target != XCB_NONE) {
        last_drawing = when;
        take_picture(when);
      }
    }
    std::free(event);
  }
  const long rss = resident_kib(child);
  const auto final_picture = picture(x, target);
  end_child(child);
  if (!final_picture)
    fail("cannot read the window's picture");
  Clock::time_point drawn = last_drawing;
  for (const auto& [when, hash] : pictures)
    if (hash == *final_picture) {
      drawn = when;
      break;
    }
  std::printf("mapped_ms %.3f drawn_ms %.3f rss_kib %ld\n", ms_since(start, mapped),
              ms_since(start, drawn), rss);
  xcb_disconnect(x);
  return 0;
}
