// How a command family attaches its rows. Each family declares its record (the few services its
// handlers take) with a `from(const CommandDeps&)` that is defined where the whole CommandDeps is
// seen, so a command file compiles against its own record only.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "lib/command_rows.h"

namespace qv::commands {

struct CommandDeps;
using DepsRef = std::shared_ptr<const CommandDeps>;

// Attaches a family's rows. A handler that takes the family record Fam first,
//   Task<R>(Fam, CallContext, Args)   or   Result<R>(Fam, CallContext&, Args),
// gets Fam::from(deps) of the call's moment; any other handler is attached as it is.
template <class Fam>
class FamilyRows {
 public:
  FamilyRows(lib::Dispatcher& d, DepsRef deps) : d_(d), deps_(std::move(deps)) {}

  template <class R, class Args>
  Result<void> add(std::string_view name, lib::Task<R> (*handler)(Fam, lib::CallContext, Args)) {
    return d_.add<Args, R>(name, [deps = deps_, handler](lib::CallContext ctx, Args args) {
      return handler(Fam::from(*deps), std::move(ctx), std::move(args));
    });
  }
  template <class R, class Args>
  Result<void> add(std::string_view name, Result<R> (*handler)(Fam, lib::CallContext&, Args)) {
    return d_.add<Args, R>(name, [deps = deps_, handler](lib::CallContext& ctx, Args args) {
      return handler(Fam::from(*deps), ctx, std::move(args));
    });
  }
  template <class R, class Args>
  Result<void> add(std::string_view name, lib::Task<R> (*handler)(lib::CallContext, Args)) {
    return d_.add(name, handler);
  }
  template <class R, class Args>
  Result<void> add(std::string_view name, Result<R> (*handler)(lib::CallContext&, Args)) {
    return d_.add(name, handler);
  }

  lib::Dispatcher& dispatcher() { return d_; }
  const DepsRef& deps() const { return deps_; }

 private:
  lib::Dispatcher& d_;
  DepsRef deps_;
};

}  // namespace qv::commands
