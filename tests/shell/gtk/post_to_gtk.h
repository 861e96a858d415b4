// Hands work to GTK's loop from the tests' driver threads.
#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace qv::test {

// Always queued for GTK's loop: g_main_context_invoke would run it at once on the calling thread
// while the loop has not yet taken the context, and WebKit aborts when called off the thread it
// took for main.
inline void post_to_gtk(std::function<void()> f) {
  auto* heap = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace qv::test
