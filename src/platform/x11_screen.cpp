/*
 * Captures the monitors of an X11 desktop as RGBA pictures and reports presses of globally grabbed
 * keys. A capture opens its own display connection, lists the monitor areas, fetches each through
 * shared memory or else by a plain image request, and converts the pixels. Key grabs keep one
 * connection open for the object's lifetime, shared under a mutex by the callers and an event
 * thread. Requests whose protocol errors matter run inside a trap that swaps Xlib's process-wide
 * error handler, so traps run one at a time.
 */
#include "platform/x11_screen.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace qv::platform::x11 {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open_display(const std::string& name) {
  return DisplayPtr(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
}

// Used for error texts: an empty name stands for $DISPLAY, so the message shows the display that
// was really tried.
std::string display_label(const std::string& name) {
  if (!name.empty()) return name;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

// Xlib reports protocol errors through one process-wide handler. While a call of ours waits for
// its answer, errors of our connections are recorded; any other goes to the handler that was
// there before (the toolkit's).
std::mutex g_error_mu;
XErrorHandler g_previous_handler = nullptr;
Display* g_watched = nullptr;
int g_error_code = 0;

// Keeps the first error of a trap, as later ones may only follow from it. Errors on other
// connections are passed on, because the swapped handler sees those of the whole process.
int record_error(Display* d, XErrorEvent* e) {
  if (d == g_watched) {
    if (g_error_code == 0) g_error_code = e->error_code;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(d, e) : 0;
}

// Runs `f` against `d` and returns the first protocol error it caused (0 for none).
template <class F>
int with_error_trap(Display* d, F f) {
  // The mutex is not recursive, so `f` must not start another trap. X11GlobalKeys takes it while
  // holding mu_; nothing may lock mu_ inside a trap, or the two orders could deadlock.
  std::lock_guard lock(g_error_mu);
  g_watched = d;
  g_error_code = 0;
  g_previous_handler = XSetErrorHandler(record_error);
  f();
  // Xlib buffers requests and errors arrive later, so an error may not be known when `f` returns.
  // The round trip makes the server work through everything sent before the code is read.
  XSync(d, False);
  const int code = g_error_code;
  // Restored before the lock is released, so that the next trap saves the outer handler and not
  // record_error itself.
  XSetErrorHandler(g_previous_handler);
  g_watched = nullptr;
  return code;
}

struct Area {
  int x, y;
  unsigned width, height;
};

std::vector<Area> list_monitors(Display* d) {
  std::vector<Area> out;
  const Window root = DefaultRootWindow(d);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // XRRGetMonitors came with RandR 1.5, so the version is checked before the call. Passing True
  // asks for active monitors only.
  if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &n);
    if (monitors) {
      for (int i = 0; i < n; ++i) {
        out.push_back({monitors[i].x, monitors[i].y, static_cast<unsigned>(monitors[i].width),
                       static_cast<unsigned>(monitors[i].height)});
      }
      XRRFreeMonitors(monitors);
    }
  }
  // Also reached when RandR is recent enough but lists nothing, so callers get at least one area.
  if (out.empty()) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(d, root, &attrs);
    out.push_back({0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height)});
  }
  return out;
}

// One channel of a TrueColor pixel, widened to 8 bits.
struct Channel {
  // The channel's bits within the pixel. A 5-bit red mask of 0xF800 gives shift 11 and max 31; a
  // mask of 0 gives max 0, and read then returns 0 instead of dividing by it.
  unsigned long mask;
  int shift;
  unsigned long max;
  explicit Channel(unsigned long m)
      : mask(m), shift(m ? std::countr_zero(m) : 0), max(m ? m >> std::countr_zero(m) : 0) {}
  std::uint8_t read(unsigned long px) const {
    if (max == 0) return 0;
    const unsigned long v = (px & mask) >> shift;
    // Adding max / 2 rounds to the nearest value: with max 31, v = 16 gives (4080 + 15) / 31 =
    // 132, and v = 31 gives exactly 255.
    return static_cast<std::uint8_t>(max == 255 ? v : (v * 255 + max / 2) / max);
  }
};

void to_rgba(XImage* img, MonitorPicture& out) {
  out.rgba.resize(std::size_t{out.width} * out.height * 4);
  const Channel r(img->red_mask), g(img->green_mask), b(img->blue_mask);
  // The usual 32-bit layout lies in memory as blue, green, red, unused, so bytes can be copied
  // directly. Other layouts go through XGetPixel, which handles any depth and byte order but costs
  // a call per pixel.
  const bool fast = img->bits_per_pixel == 32 && img->byte_order == LSBFirst &&
                    img->red_mask == 0xFF0000 && img->green_mask == 0xFF00 &&
                    img->blue_mask == 0xFF;
  for (std::uint32_t y = 0; y < out.height; ++y) {
    std::uint8_t* o = out.rgba.data() + std::size_t{y} * out.width * 4;
    if (fast) {
      // Rows start bytes_per_line apart, which may be more than width * 4 because of padding,
      // while the output rows are packed.
      const auto* in = reinterpret_cast<const std::uint8_t*>(img->data) +
                       std::size_t{y} * static_cast<std::size_t>(img->bytes_per_line);
      for (std::uint32_t x = 0; x < out.width; ++x) {
        o[4 * x] = in[4 * x + 2];
        o[4 * x + 1] = in[4 * x + 1];
        o[4 * x + 2] = in[4 * x];
        o[4 * x + 3] = 0xFF;
      }
      continue;
    }
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const unsigned long px = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
      o[4 * x] = r.read(px);
      o[4 * x + 1] = g.read(px);
      o[4 * x + 2] = b.read(px);
      o[4 * x + 3] = 0xFF;
    }
  }
}

// The area through shared memory; false when the server or this process cannot.
bool grab_shm(Display* d, const Area& a, MonitorPicture& out) {
  // The extension being present does not mean it will work: a server on another machine may offer
  // it and still be unable to attach our segment, which the trap around XShmAttach finds out.
  if (!XShmQueryExtension(d)) return false;
  const int screen = DefaultScreen(d);
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap,
                                nullptr, &shm, a.width, a.height);
  if (!img) return false;
  // Sized from the image's own row length, padding included: 1920x1080 at 32 bits without padding
  // takes 7680 * 1080 = 8294400 bytes.
  shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * img->height,
                     IPC_CREAT | 0600);
  if (shm.shmid < 0) {
    XDestroyImage(img);
    return false;
  }
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  // Removed now: the segment goes away with its last attachment, also if we crash.
  shmctl(shm.shmid, IPC_RMID, nullptr);
  // shmat reports failure as the pointer -1, not as null.
  bool ok = shm.shmaddr != reinterpret_cast<char*>(-1);
  if (ok) {
    const int err = with_error_trap(d, [&] {
      if (!XShmAttach(d, &shm)) ok = false;
    });
    // Both results count: `ok` is cleared when the call itself reports failure, `err` holds an
    // error the server sent back afterwards.
    ok = ok && err == 0;
    if (ok) {
      const int get_err = with_error_trap(d, [&] {
        if (!XShmGetImage(d, DefaultRootWindow(d), img, a.x, a.y, AllPlanes)) ok = false;
      });
      ok = ok && get_err == 0;
      // The pixels must be converted here, while the segment is still mapped; `img` only points
      // into it.
      if (ok) to_rgba(img, out);
      // The server lets go first, and the sync waits until it has handled the request before our
      // own mapping goes.
      XShmDetach(d, &shm);
      XSync(d, False);
    }
    if (shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
  }
  // XDestroyImage would free the data pointer, but this memory came from shmat and not from the
  // heap, so it is taken away first.
  img->data = nullptr;
  XDestroyImage(img);
  return ok;
}

TextResult<void> grab_area(Display* d, const Area& a, MonitorPicture& out) {
  out.x = a.x;
  out.y = a.y;
  out.width = a.width;
  out.height = a.height;
  if (a.width == 0 || a.height == 0) return std::unexpected(std::string("monitor has no area"));
  // A failed shared memory attempt is not an error yet: the slower XGetImage sends the pixels over
  // the connection and has the last word.
  if (grab_shm(d, a, out)) return {};
  XImage* img = nullptr;
  const int err = with_error_trap(d, [&] {
    img = XGetImage(d, DefaultRootWindow(d), a.x, a.y, a.width, a.height, AllPlanes, ZPixmap);
  });
  if (!img || err != 0) {
    if (img) XDestroyImage(img);
    return std::unexpected("XGetImage failed for " + std::to_string(a.width) + "x" +
                           std::to_string(a.height) + "+" + std::to_string(a.x) + "+" +
                           std::to_string(a.y) + " (X error " + std::to_string(err) + ")");
  }
  to_rgba(img, out);
  XDestroyImage(img);
  return {};
}

// The order is fixed whatever the bits: kShift | kControl with "KeyA" gives "Control+Shift+KeyA".
std::string combination_text(std::uint8_t mods, std::string_view code) {
  std::string out;
  if (mods & kSuper) out += "Super+";
  if (mods & kControl) out += "Control+";
  if (mods & kAlt) out += "Alt+";
  if (mods & kShift) out += "Shift+";
  return out + std::string(code);
}

unsigned x_modifiers(std::uint8_t mods) {
  unsigned m = 0;
  if (mods & kAlt) m |= Mod1Mask;
  if (mods & kControl) m |= ControlMask;
  if (mods & kShift) m |= ShiftMask;
  if (mods & kSuper) m |= Mod4Mask;
  return m;
}

// The inverse of x_modifiers. Bits outside these four, such as NumLock (Mod2) and CapsLock (Lock),
// are dropped, so a press with NumLock on still matches the entry stored in grabbed_.
std::uint8_t our_modifiers(unsigned state) {
  std::uint8_t m = 0;
  if (state & Mod1Mask) m |= kAlt;
  if (state & ControlMask) m |= kControl;
  if (state & ShiftMask) m |= kShift;
  if (state & Mod4Mask) m |= kSuper;
  return m;
}

// Callers of add, remove and has share one connection with the event thread, and mu_ guards that
// connection together with grabbed_. The event thread drains events under the lock and calls the
// handler outside it.
class X11GlobalKeys final : public GlobalKeys {
 public:
  X11GlobalKeys(DisplayPtr d, Handler h) : d_(std::move(d)), handler_(std::move(h)) {
    // Without detectable auto-repeat a held key sends a release before each repeated press; that
    // would clear it from down_ and the handler would be called again for every repeat.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(d_.get(), True, &supported);
    XSelectInput(d_.get(), DefaultRootWindow(d_.get()), KeyPressMask | KeyReleaseMask);
    XFlush(d_.get());
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    // Started last, when the connection, the handler and the wake pipe are all in place, since run
    // uses them at once.
    thread_ = std::thread([this] { run(); });
  }
  ~X11GlobalKeys() override {
    // The flag is set before the byte is written, so the thread finds it when poll wakes. Without
    // a pipe the thread notices at the next poll timeout. The join must come before the pipe and
    // the connection are closed.
    stop_ = true;
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }

  TextResult<void> add(std::uint8_t mods, std::string_view code) override {
    const KeySym sym = keysym_of_code(code);
    std::lock_guard lock(mu_);
    const KeyCode key = sym ? XKeysymToKeycode(d_.get(), sym) : 0;
    // Fails both for an unknown code and for a known keysym that no key of the current layout
    // produces.
    if (key == 0) {
      return std::unexpected("Unable to register hotkey: Unknown VKCode for " + std::string(code));
    }
    const Key k{key, mods};
    // Adding the same combination again succeeds without a second grab. Entries go by keycode, so
    // two codes that resolve to one key share an entry, and the handler gets the code that was
    // added first.
    if (grabbed_.contains(k)) return {};
    const int err = with_error_trap(d_.get(), [&] { grab(key, mods, true); });
    if (err != 0) {
      // Each combination is four separate grabs, and some may have succeeded before one failed;
      // all four are released so that no partial grab stays behind.
      with_error_trap(d_.get(), [&] { grab(key, mods, false); });
      if (err == BadAccess) {
        return std::unexpected("HotKey already registered: " + combination_text(mods, code));
      }
      char text[256] = {};
      XGetErrorText(d_.get(), err, text, sizeof text);
      return std::unexpected(std::string(text));
    }
    grabbed_[k] = std::string(code);
    return {};
  }

  void remove(std::uint8_t mods, std::string_view code) override {
    std::lock_guard lock(mu_);
    const KeySym sym = keysym_of_code(code);
    const KeyCode key = sym ? XKeysymToKeycode(d_.get(), sym) : 0;
    // Only combinations recorded in grabbed_ are released; an unknown or already removed one does
    // nothing.
    if (key == 0 || grabbed_.erase(Key{key, mods}) == 0) return;
    with_error_trap(d_.get(), [&] { grab(key, mods, false); });
  }

  bool has(std::uint8_t mods, std::string_view code) override {
    std::lock_guard lock(mu_);
    const KeySym sym = keysym_of_code(code);
    const KeyCode key = sym ? XKeysymToKeycode(d_.get(), sym) : 0;
    return key != 0 && grabbed_.contains(Key{key, mods});
  }

 private:
  struct Key {
    KeyCode key;
    std::uint8_t mods;
    auto operator<=>(const Key&) const = default;
  };

  // The combination with every state of NumLock and CapsLock, which would otherwise make it miss.
  void grab(KeyCode key, std::uint8_t mods, bool on) {
    // Callers hold mu_ and run this inside an error trap, as a refused grab shows up only as a
    // protocol error.
    const Window root = DefaultRootWindow(d_.get());
    const unsigned base = x_modifiers(mods);
    for (unsigned extra :
         {0u, unsigned{Mod2Mask}, unsigned{LockMask}, unsigned{Mod2Mask | LockMask}}) {
      if (on) {
        XGrabKey(d_.get(), key, base | extra, root, True, GrabModeAsync, GrabModeAsync);
      } else {
        XUngrabKey(d_.get(), key, base | extra, root);
      }
    }
  }

  void run() {
    const int fd = ConnectionNumber(d_.get());
    while (!stop_) {
      // Filled under the lock and delivered after it is released, with a copy of the code, so a
      // later remove cannot take the string away.
      std::vector<std::pair<std::uint8_t, std::string>> presses;
      {
        std::lock_guard lock(mu_);
        // XPending also flushes the output buffer, and a count above zero means XNextEvent will
        // not block while mu_ is held.
        while (XPending(d_.get()) > 0) {
          XEvent e;
          XNextEvent(d_.get(), &e);
          if (e.type != KeyPress && e.type != KeyRelease) continue;
          const KeyCode key = static_cast<KeyCode>(e.xkey.keycode);
          if (e.type == KeyRelease) {
            down_.erase(key);
            continue;
          }
          // With detectable auto-repeat a held key sends presses only: the first one counts.
          if (!down_.insert(key).second) continue;
          const std::uint8_t mods = our_modifiers(e.xkey.state);
          // The root window selects all key presses, so ones nobody grabbed can arrive too; they
          // find no entry here and are ignored.
          if (auto it = grabbed_.find(Key{key, mods}); it != grabbed_.end()) {
            presses.emplace_back(mods, it->second);
          }
        }
      }
      // mu_ is free here, so the handler may call add, remove or has. It runs on this thread: a
      // slow handler delays later presses, and destroying the object from inside it would make the
      // thread join itself.
      for (const auto& [mods, code] : presses) handler_(mods, code);
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // The timeout matters beyond stopping: a sync in add or remove can move events from the
      // socket into Xlib's queue, where poll cannot see them. They are picked up within half a
      // second.
      poll(fds, wake_[0] >= 0 ? 2 : 1, 500);
    }
  }

  DisplayPtr d_;
  Handler handler_;
  std::mutex mu_;
  std::map<Key, std::string> grabbed_;
  // Keys now held, grabbed or not; used by the event thread alone, hence without need of the lock.
  std::set<KeyCode> down_;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

bool x11_available(const std::string& display_name) {
  return open_display(display_name) != nullptr;
}

std::size_t monitor_count(const std::string& display_name) {
  auto d = open_display(display_name);
  if (!d) return 0;
  return list_monitors(d.get()).size();
}

TextResult<std::vector<MonitorPicture>> grab_monitors(const std::string& display_name) {
  auto d = open_display(display_name);
  if (!d) return std::unexpected("cannot open display \"" + display_label(display_name) + "\"");
  std::vector<MonitorPicture> out;
  for (const auto& area : list_monitors(d.get())) {
    MonitorPicture pic;
    // One monitor that cannot be read fails the whole capture, so a successful result has a
    // picture for each listed area and the indexes match.
    if (auto r = grab_area(d.get(), area, pic); !r) return std::unexpected(r.error());
    out.push_back(std::move(pic));
  }
  return out;
}

TextResult<std::unique_ptr<GlobalKeys>> GlobalKeys::open(Handler on_press,
                                                         const std::string& display_name) {
  auto d = open_display(display_name);
  if (!d) return std::unexpected("cannot open display \"" + display_label(display_name) + "\"");
  return std::unique_ptr<GlobalKeys>(new X11GlobalKeys(std::move(d), std::move(on_press)));
}

unsigned long keysym_of_code(std::string_view code) {
  // The lowercase keysym names the key itself; Shift travels separately as a modifier. "KeyC"
  // gives XK_a + 2, which is XK_c.
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return XK_a + static_cast<unsigned long>(code[3] - 'A');
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return XK_0 + static_cast<unsigned long>(code[5] - '0');
  }
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return XK_KP_0 + static_cast<unsigned long>(code[6] - '0');
  }
  // F1 to F24 have consecutive keysyms: "F12" gives XK_F1 + 11. "F0", "F25" and "Fx" end here with
  // 0, while a lone "F" goes on to the table and is not found there.
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    int n = 0;
    for (char c : code.substr(1)) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 24 ? XK_F1 + static_cast<unsigned long>(n - 1) : 0;
  }
  static const std::map<std::string_view, unsigned long> kTable = {
      {"Space", XK_space},
      {"PrintScreen", XK_Print},
      {"Escape", XK_Escape},
      {"Enter", XK_Return},
      {"Tab", XK_Tab},
      {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},
      {"Insert", XK_Insert},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Prior},
      {"PageDown", XK_Next},
      {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},
      {"Minus", XK_minus},
      {"Equal", XK_equal},
      {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
      {"Backslash", XK_backslash},
      {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},
      {"Backquote", XK_grave},
      {"Comma", XK_comma},
      {"Period", XK_period},
      {"Slash", XK_slash},
      {"IntlBackslash", XK_less},
      {"CapsLock", XK_Caps_Lock},
      {"NumLock", XK_Num_Lock},
      {"ScrollLock", XK_Scroll_Lock},
      {"Pause", XK_Pause},
      {"ContextMenu", XK_Menu},
      {"Help", XK_Help},
      {"NumpadAdd", XK_KP_Add},
      {"NumpadSubtract", XK_KP_Subtract},
      {"NumpadMultiply", XK_KP_Multiply},
      {"NumpadDivide", XK_KP_Divide},
      {"NumpadDecimal", XK_KP_Decimal},
      {"NumpadEnter", XK_KP_Enter},
      {"NumpadEqual", XK_KP_Equal},
      {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
      {"AudioVolumeDown", XF86XK_AudioLowerVolume},
      {"AudioVolumeMute", XF86XK_AudioMute},
      {"MediaPlayPause", XF86XK_AudioPlay},
      {"MediaStop", XF86XK_AudioStop},
      {"MediaTrackNext", XF86XK_AudioNext},
      {"MediaTrackPrevious", XF86XK_AudioPrev},
      {"LaunchMail", XF86XK_Mail},
  };
  auto it = kTable.find(code);
  return it == kTable.end() ? 0 : it->second;
}

}  // namespace qv::platform::x11
