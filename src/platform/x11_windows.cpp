/*
 * Brings another program's window to the front by asking the window manager. One short-lived
 * connection is used to list the top-level windows, read their titles and send a single activation
 * message for the first viewable match. Nothing is reported back, neither a missing match nor a
 * refusal by the manager.
 */
#include "platform/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <optional>
#include <vector>

namespace qv::platform::x11 {

namespace {

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// A window property as bytes; nothing when it is missing or of another type.
std::optional<std::vector<unsigned char>> property_bytes(Display* d, Window w, Atom name, Atom type,
                                                         int format) {
  Atom actual = 0;
  int actual_format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1 << 20, False, type, &actual, &actual_format, &count,
                         &after, &data) != Success) {
    return std::nullopt;
  }
  // Takes ownership before the checks below, so the buffer is freed on every way out.
  std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
  if (actual != type || actual_format != format || data == nullptr) return std::nullopt;
  // Xlib hands out format 32 items as C longs, whatever their size: where a long has 8 bytes,
  // three windows make 24 bytes and not 12. Readers must step by sizeof(long) as well.
  const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
  return std::vector<unsigned char>(data, data + count * unit);
}

std::vector<Window> top_level_windows(Display* d, Window root) {
  const Atom client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  // An empty list counts like a missing one and leads to the root's children.
  if (auto bytes = property_bytes(d, root, client_list, XA_WINDOW, 32); bytes && !bytes->empty()) {
    std::vector<Window> out(bytes->size() / sizeof(long));
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<Window>(reinterpret_cast<const long*>(bytes->data())[i]);
    }
    return out;
  }
  // Under a manager that reparents windows these children may be its frames rather than the
  // programs' own windows.
  Window root_back = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, root, &root_back, &parent, &children, &count) == 0) return {};
  std::vector<Window> out(children, children + count);
  if (children != nullptr) XFree(children);
  return out;
}

std::string window_title(Display* d, Window w) {
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  // The UTF-8 title is preferred; the older WM_NAME, read by XFetchName, serves windows that do
  // not set it.
  if (auto bytes = property_bytes(d, w, net_name, utf8, 8)) {
    return std::string(bytes->begin(), bytes->end());
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    std::string out(name);
    XFree(name);
    return out;
  }
  return {};
}

}  // namespace

void activate_window_titled(std::string_view title_prefix, const std::string& display_name) {
  std::unique_ptr<Display, DisplayClose> d(
      XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str()));
  if (!d) return;
  const Window root = DefaultRootWindow(d.get());
  for (Window w : top_level_windows(d.get(), root)) {
    XWindowAttributes attrs;
    // Windows that are not mapped, as minimized ones usually are, are passed over even if the
    // title fits.
    if (XGetWindowAttributes(d.get(), w, &attrs) == 0 || attrs.map_state != IsViewable) continue;
    if (!window_title(d.get(), w).starts_with(title_prefix)) continue;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d.get(), "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: managers honour it without a user timestamp
    e.xclient.data.l[1] = CurrentTime;
    // The request goes to the root window with the substructure masks because that is where window
    // managers listen for it; sent to `w` itself it would reach the program instead.
    XSendEvent(d.get(), root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d.get());
    return;
  }
}

}  // namespace qv::platform::x11
