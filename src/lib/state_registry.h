// Shared state objects registered once at setup and fetched by type by the command handlers
// (the database, the library paths, the settings, ...).
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace qv::lib {

class StateRegistry {
 public:
  // Registers `value` as the one object of type T; a second registration of T replaces nothing
  // and returns false.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return objects_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // Lets go of every object (outside the lock: their destructors may look here again).
  void clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> gone;
    {
      std::lock_guard lock(mu_);
      gone.swap(objects_);
    }
  }

  // The registered object of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace qv::lib
