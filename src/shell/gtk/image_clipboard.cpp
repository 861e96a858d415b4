/*
 * Hands PNG and BMP bytes to other programs through the GTK CLIPBOARD selection and reads such an
 * image back. A method posts its work through run_, and a promise shared with the posted function
 * carries the result to the waiting caller. A read first asks the owner for its target names and
 * then requests one of them, each request with a wait of its own. Callers belong on a thread other
 * than GTK's, whose loop has to be free to deliver the owner's answers.
 */
#include "shell/gtk/image_clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <set>

namespace qv::shell {
namespace {

namespace shot = core::screenshot;

// How long a read waits for the owner of the clipboard: a program that never answers must not
// hold the tool.
constexpr auto kReadWait = std::chrono::seconds(10);

// Belongs to the clipboard once it is set: the clear callback deletes it when the contents are
// replaced.
struct Served {
  std::string png;
  std::string bmp;
};

class GtkImageClipboard final : public shot::ImageClipboard {
 public:
  explicit GtkImageClipboard(std::function<void(std::function<void()>)> run)
      : run_(std::move(run)) {}

  shot::TextStatus write_image(std::string png, std::string bmp) override {
    auto done = std::make_shared<std::promise<bool>>();
    auto fut = done->get_future();
    run_([done, served = new Served{std::move(png), std::move(bmp)}] {
      static const GtkTargetEntry kTargets[] = {
          {const_cast<gchar*>("image/png"), 0, 0},
          {const_cast<gchar*>("image/bmp"), 0, 1},
      };
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      const gboolean ok = gtk_clipboard_set_with_data(
          cb, kTargets, G_N_ELEMENTS(kTargets),
          [](GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
            const auto* s = static_cast<const Served*>(data);
            // The number is the third member of the kTargets entry the other program asked for: 0
            // is PNG, 1 is BMP.
            const std::string& bytes = info == 0 ? s->png : s->bmp;
            gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                                   reinterpret_cast<const guchar*>(bytes.data()),
                                   static_cast<gint>(bytes.size()));
          },
          [](GtkClipboard*, gpointer data) { delete static_cast<Served*>(data); }, served);
      // GTK ignores the clear callback when it refuses the data, so the bytes are freed here;
      // after a success the clipboard still serves from them.
      if (!ok) delete served;
      // Kept after the program ends where the desktop has a clipboard manager.
      if (ok) gtk_clipboard_set_can_store(cb, kTargets, G_N_ELEMENTS(kTargets));
      done->set_value(ok);
    });
    if (!fut.get()) {
      return std::unexpected(std::string(
          "Unknown error while interacting with the clipboard: SetClipboardData failed with "
          "error: the clipboard could not be taken"));
    }
    return {};
  }

  shot::TextResult<shot::ClipboardOffer> read_image() override {
    // What the owner offers first, as a format check before reading: some owners answer any
    // target with the one thing they hold.
    const auto targets = read_targets();
    shot::ClipboardOffer offer;
    // One format is read, PNG before BMP. If an offered PNG cannot be read, BMP is not tried and
    // the offer holds no image. With two requests in a row a read can wait up to 20 seconds.
    if (targets.contains("image/png")) {
      offer.png = read_target("image/png");
    } else if (targets.contains("image/bmp")) {
      offer.bmp = read_target("image/bmp");
    }
    return offer;
  }

 private:
  std::set<std::string> read_targets() {
    using Promise = std::promise<std::set<std::string>>;
    auto done = std::make_shared<Promise>();
    auto fut = done->get_future();
    run_([done] {
      gtk_clipboard_request_targets(
          gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
          [](GtkClipboard*, GdkAtom* atoms, gint n, gpointer data) {
            // Takes back the heap copy of the shared pointer, which passed through GTK's single
            // data argument, and frees it on return. The copy keeps the promise alive, so an
            // answer that comes after the caller gave up still has somewhere to go.
            std::unique_ptr<std::shared_ptr<Promise>> p(
                static_cast<std::shared_ptr<Promise>*>(data));
            std::set<std::string> names;
            for (gint i = 0; i < n; ++i) {
              gchar* name = gdk_atom_name(atoms[i]);
              names.insert(name);
              g_free(name);
            }
            (*p)->set_value(std::move(names));
          },
          new std::shared_ptr<Promise>(done));
    });
    // A timeout gives an empty set, which read_image treats like an owner that offers no image.
    if (fut.wait_for(kReadWait) != std::future_status::ready) return {};
    return fut.get();
  }

  std::optional<std::string> read_target(const char* target) {
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto fut = done->get_future();
    // The pointer itself is captured, and the function may run after the wait has ended, so
    // `target` must outlive this call; read_image passes literals.
    run_([done, target] {
      auto* holder = new std::shared_ptr<std::promise<std::optional<std::string>>>(done);
      gtk_clipboard_request_contents(
          gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern(target, FALSE),
          [](GtkClipboard*, GtkSelectionData* sel, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::promise<std::optional<std::string>>>> p(
                static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data));
            const gint len = sel ? gtk_selection_data_get_length(sel) : -1;
            // A failed transfer has a negative length and an empty one has 0; both count as no
            // image.
            if (len <= 0) {
              (*p)->set_value(std::nullopt);
              return;
            }
            const guchar* bytes = gtk_selection_data_get_data(sel);
            (*p)->set_value(
                std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len)));
          },
          holder);
    });
    if (fut.wait_for(kReadWait) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }

  std::function<void(std::function<void()>)> run_;
};

}  // namespace

std::shared_ptr<shot::ImageClipboard> make_gtk_image_clipboard(
    std::function<void(std::function<void()>)> run_on_gtk) {
  return std::make_shared<GtkImageClipboard>(std::move(run_on_gtk));
}

}  // namespace qv::shell
