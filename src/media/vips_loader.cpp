/*
 * Lets the program link without libvips by defining the library's functions itself, each as one
 * x86-64 jump through a pointer. The pointers start at a function that aborts; load_vips opens the
 * library and overwrites them with the real addresses. One list of names produces both the jumps
 * and the binding, so the two cannot drift apart. load_vips must have returned true before the
 * first call through a jump.
 */
#include "media/vips_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

// Every libvips function the program, its tests and its benchmarks call. A name missing here
// shows up as an undefined reference when linking.
#define QV_VIPS_FUNCTIONS(X)         \
  X(vips_add)                        \
  X(vips_avg)                        \
  X(vips_bandjoin)                   \
  X(vips_bandjoin2)                  \
  X(vips_black)                      \
  X(vips_block_untrusted_set)        \
  X(vips_cache_set_max)              \
  X(vips_cast)                       \
  X(vips_colourspace)                \
  X(vips_copy)                       \
  X(vips_crop)                       \
  X(vips_embed)                      \
  X(vips_error_buffer)               \
  X(vips_error_buffer_copy)          \
  X(vips_error_clear)                \
  X(vips_extract_band)               \
  X(vips_flip)                       \
  X(vips_format_sizeof_unsafe)       \
  X(vips_gaussnoise)                 \
  X(vips_gifload_source)             \
  X(vips_gifsave_buffer)             \
  X(vips_image_copy_memory)          \
  X(vips_image_decode)               \
  X(vips_image_get_int)              \
  X(vips_image_get_interpretation)   \
  X(vips_image_get_typeof)           \
  X(vips_image_init_fields)          \
  X(vips_image_new_from_file)        \
  X(vips_image_new_memory)           \
  X(vips_image_write_prepare)        \
  X(vips_image_write_to_file)        \
  X(vips_init)                       \
  X(vips_jpegload_source)            \
  X(vips_jpegsave)                   \
  X(vips_jpegsave_buffer)            \
  X(vips_linear1)                    \
  X(vips_pngload_source)             \
  X(vips_pngsave_buffer)             \
  X(vips_region_new)                 \
  X(vips_region_prepare)             \
  X(vips_resize)                     \
  X(vips_rot)                        \
  X(vips_shrink)                     \
  X(vips_source_new_from_descriptor) \
  X(vips_source_new_from_memory)     \
  X(vips_tiffsave_buffer)            \
  X(vips_webpload_source)            \
  X(vips_webpsave_buffer)            \
  X(vips_xyz)

namespace {

// Reached by a jump from a stub, with whatever arguments the caller passed for another signature.
// That does no harm, because it reads none of them and never returns.
[[noreturn]] void called_before_load() {
  std::fputs("libvips was called before qv::media::load_vips loaded it\n", stderr);
  std::abort();
}

}  // namespace

// One slot per function, and the function itself as a jump through its slot: the arguments
// pass through untouched, variadic ones included. Hidden, so that libvips's own calls never
// land here once it is loaded.
// clang-format off
#define QV_VIPS_SLOT(name)                                                                  \
  extern "C" __attribute__((visibility("hidden"))) void* qv_vips_slot_##name;               \
  void* qv_vips_slot_##name = reinterpret_cast<void*>(&called_before_load);                 \
  asm(".text\n"                                                                             \
      ".globl " #name "\n"                                                                  \
      ".hidden " #name "\n"                                                                 \
      ".type " #name ", @function\n"                                                        \
      #name ":\n"                                                                           \
      "  jmp *qv_vips_slot_" #name "(%rip)\n"                                               \
      ".size " #name ", . - " #name "\n");
// clang-format on
QV_VIPS_FUNCTIONS(QV_VIPS_SLOT)

namespace qv::media {

// The outcome is kept for the life of the process: a failed load is not tried again, and later
// calls report the same reason. This only binds the functions; vips_init is among them but is not
// called here.
bool load_vips(std::string* error) {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    // Global: the libraries libvips loads for its formats resolve against it.
    void* lib = ::dlopen(QV_VIPS_SONAME, RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) {
      // dlerror clears its text when read, so it is called once and the pointer kept for both the
      // test and the copy.
      const char* why = ::dlerror();
      failure = why != nullptr ? why : "cannot load " QV_VIPS_SONAME;
      return;
    }
// A missing function does not end the binding: the others are still bound, its own slot keeps
// aborting, and the first missing name becomes the reason. With vips_rot and vips_xyz both absent,
// the text names vips_rot.
#define QV_VIPS_BIND(name)                           \
  if (void* f = ::dlsym(lib, #name); f != nullptr) { \
    qv_vips_slot_##name = f;                         \
  } else if (failure.empty()) {                      \
    failure = QV_VIPS_SONAME " has no " #name;       \
  }
    QV_VIPS_FUNCTIONS(QV_VIPS_BIND)
#undef QV_VIPS_BIND
  });
  // On success the caller's string is left untouched.
  if (!failure.empty() && error != nullptr) *error = failure;
  return failure.empty();
}

}  // namespace qv::media
