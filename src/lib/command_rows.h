// Typed command rows: a handler declares the record its arguments are read as and the type of
// its reply, and the dispatcher does the reading and the writing. Included by the command files
// (and the generator, which walks the rows' types); the rest of the program sees dispatcher.h.
#pragma once

#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "lib/dispatcher.h"
#include "lib/type_description.h"
#include "support/json_write.h"

namespace qv::lib {

namespace rows_detail {

// A record's own read() wins over the generic reading. RawArgs and NoArgs come back empty without
// a look at the payload, so a handler that declares RawArgs has to take what it needs from the
// context.
template <class Args>
Result<Args> read_args(const CallContext& ctx) {
  if constexpr (requires { Args::read(ctx); }) {
    return Args::read(ctx);
  } else if constexpr (std::is_same_v<Args, RawArgs> || std::is_same_v<Args, NoArgs>) {
    return Args{};
  } else {
    return ctx.args<Args>();
  }
}

template <class R>
ReplyValue write_reply(const R& value) {
  if constexpr (std::is_same_v<R, std::nullptr_t>) {
    return nullptr;
  } else {
    return json::write_json(value);
  }
}

// The handler and context are taken by value so that they live in this coroutine's frame. A
// handler that is itself a coroutine lambda reaches its captures through this copy after each
// suspension.
template <class Args, class R, class F>
CommandTask run_spawned(F handler, CallContext ctx) {
  // Read in a statement of its own, before the context is moved into the handler call; arguments
  // of one call have no fixed order, so reading there could meet a moved-from context.
  auto args = QV_CO_TRY(read_args<Args>(ctx));
  auto result = co_await handler(std::move(ctx), std::move(args));
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return write_reply<R>(*result);
}

// A raw reply's text (tens of megabytes for a large library) is moved on to the transport.
template <class Args, class R, class F>
TextTask run_spawned_text(F handler, CallContext ctx) {
  auto args = QV_CO_TRY(read_args<Args>(ctx));
  auto result = co_await handler(std::move(ctx), std::move(args));
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return std::move(result->text);
}

}  // namespace rows_detail

// The handler's signature chooses the kind of row. Raw text tasks are tested before plain ones,
// since both have the shape Task<R>(CallContext, Args) and the wider test would take them. Task
// handlers register as Spawned and the other forms as Inline, so a signature that disagrees with
// the command table is refused at registration.
template <class Args, class R, class F>
Result<void> Dispatcher::add(std::string_view name, F handler) {
  const RowTypes types{&describe<Args>, &describe<R>};
  if constexpr (std::is_invocable_r_v<void, F&, CallContext&, Args, Reply>) {
    return add_typed_answering(
        name,
        [handler](CallContext& ctx, Reply reply) {
          auto args = rows_detail::read_args<Args>(ctx);
          if (!args) return reply.reject(args.error());
          // The handler may keep the Reply and answer later, but the context is a reference that
          // ends with the call; anything needed afterwards must be copied out.
          handler(ctx, std::move(*args), std::move(reply));
        },
        types);
  } else if constexpr (std::is_invocable_r_v<Task<R>, F&, CallContext, Args> &&
                       detail::is_raw_reply<R>::value) {
    return add_typed_spawned_text(
        name,
        [handler](CallContext ctx) -> TextTask {
          // This lambda is no coroutine itself: it passes a copy of the handler into the frame of
          // run_spawned_text, so the task does not depend on the lambda's captures.
          return rows_detail::run_spawned_text<Args, R>(handler, std::move(ctx));
        },
        types);
  } else if constexpr (std::is_invocable_r_v<Task<R>, F&, CallContext, Args>) {
    return add_typed_spawned(
        name,
        [handler](CallContext ctx) -> CommandTask {
          return rows_detail::run_spawned<Args, R>(handler, std::move(ctx));
        },
        types);
  } else {
    static_assert(std::is_invocable_r_v<Result<R>, F&, CallContext&, Args>,
                  "a handler is Task<R>(CallContext, Args), Result<R>(CallContext&, Args) or "
                  "void(CallContext&, Args, Reply)");
    // A raw reply is finished JSON text, while an inline handler returns a value still to be
    // written. It is therefore registered as an answering row, which can pass the text straight to
    // the reply.
    if constexpr (detail::is_raw_reply<R>::value) {
      return add_typed_answering(
          name,
          [handler](CallContext& ctx, Reply reply) {
            auto args = rows_detail::read_args<Args>(ctx);
            if (!args) return reply.reject(args.error());
            auto result = handler(ctx, std::move(*args));
            if (!result) return reply.reject(result.error());
            reply.resolve_text(std::move(result->text));
          },
          types);
    } else {
      return add_typed_inline(
          name,
          [handler](CallContext& ctx) -> Result<ReplyValue> {
            auto args = QV_TRY(rows_detail::read_args<Args>(ctx));
            auto result = handler(ctx, std::move(args));
            if (!result) return std::unexpected(std::move(result).error());
            return rows_detail::write_reply<R>(*result);
          },
          types);
    }
  }
}

}  // namespace qv::lib
