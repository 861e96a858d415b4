// Routes the pages' named command calls to their handlers. The dispatcher knows no subsystem:
// each area attaches its handlers from its own file under src/commands. It is transport-free:
// a call is (name, arguments, calling window, reply), whoever delivers it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/app_handle.h"
#include "lib/command_table.h"
#include "support/app_error.h"
#include "support/json_read.h"
#include "support/json_record.h"
#include "support/json_write.h"

namespace qv {
class Runtime;
}

namespace qv::lib {

using Bytes = std::vector<std::uint8_t>;
// A call's arguments: normally a JSON object of camelCase keys, else any JSON value or raw bytes.
using CallArgs = std::variant<nlohmann::json, Bytes>;

// Answers one call exactly once; copies share the call. Whatever happens to a handler, the
// call is answered: a reply dropped unanswered rejects with kUnansweredText.
class Reply {
 public:
  // Receives (ok, JSON text of the value) once.
  using Sink = std::function<void(bool ok, std::string json_text)>;
  // Receives the raw bytes of a bytes answer once (no JSON on the way).
  using BytesSink = std::function<void(std::string bytes)>;
  static constexpr std::string_view kUnansweredText = "命令未返回结果";

  explicit Reply(Sink sink, BytesSink bytes_sink = {});

  // Resolves with `value` (compact; members in the value's own order). A value that cannot be
  // serialised (invalid UTF-8) rejects with the serialiser's text instead. Later answers are
  // ignored.
  void resolve(const nlohmann::ordered_json& value);
  // Resolves with JSON text written elsewhere, handed on as it is (one valid JSON value; nothing
  // checks it).
  void resolve_text(std::string json_text);
  // Resolves with raw bytes, which the page receives as an ArrayBuffer. A transport without a
  // bytes sink gets them as a JSON array of numbers.
  void resolve_bytes(std::string bytes);
  // Rejects with the JSON string of the error's display text.
  void reject(const AppError& error);
  void reject_text(const std::string& text);
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  CallArgs args;
  std::string window;  // label of the calling window
  Reply reply;
};

// The text the shell rejects an unknown command with.
std::string command_not_found_text(std::string_view name);

// Runs `work` on the blocking pool of `runtime` and resumes on the awaiting coroutine's executor;
// an exception thrown by `work` is rethrown there.
boost::asio::awaitable<void> run_on_blocking_pool(Runtime& runtime, std::function<void()> work);
// Starts `work` on that pool without waiting for it, for work that reports through events.
void post_to_blocking_pool(Runtime& runtime, std::function<void()> work);

// Everything a handler may take besides its family's dependencies: its JSON arguments, the
// application, the window, the runtime the call runs on.
class CallContext {
 public:
  CallContext(std::string name, CallArgs args, std::string window, AppHandle* app, Runtime* runtime)
      : name_(std::move(name)),
        args_(std::move(args)),
        window_(std::move(window)),
        app_(app),
        runtime_(runtime) {}

  const std::string& command() const { return name_; }
  const std::string& window() const { return window_; }
  AppHandle& app() const { return *app_; }
  Runtime& runtime() const { return *runtime_; }
  const CallArgs& raw_args() const { return args_; }

  // A required argument. Fails with the invalid-arguments text when absent or of the wrong shape.
  template <class T>
  Result<T> arg(std::string_view key) const {
    auto v = QV_TRY(lookup(key, /*required=*/true));
    auto r = json::read_json<T>(*v);
    if (!r) return fail(invalid_args(key, r.error()));
    return std::move(*r);
  }

  // An optional argument: absent and null both give no value.
  template <class T>
  Result<std::optional<T>> optional_arg(std::string_view key) const {
    auto v = QV_TRY(lookup(key, /*required=*/false));
    if (v == nullptr || v->is_null()) return std::optional<T>();
    auto r = json::read_json<T>(*v);
    if (!r) return fail(invalid_args(key, r.error()));
    return std::optional<T>(std::move(*r));
  }

  // All arguments at once, as the record T declares them. Each field is looked up by its key as
  // `arg` (required) or `optional_arg` (a `std::optional` member, or a `kDefault` member that keeps
  // its default when absent or null) would, in declaration order, with the same texts.
  template <json::JsonRecord T>
  Result<T> args() const {
    T out{};
    Result<void> read{};
    std::apply([&](const auto&... f) { (void)((read = read_field(f, out)) && ...); },
               T::json_record.fields);
    if (!read) return fail(std::move(read).error());
    return out;
  }

  // Runs `work` on the blocking pool and resumes with what it returned, a failed Result
  // included: the handler decides, in plain sight, whether the failure ends the call.
  template <class F, class R = std::invoke_result_t<F&>>
  boost::asio::awaitable<R> blocking(F work) const {
    std::optional<R> result;
    co_await run_on_blocking_pool(*runtime_, [&] { result.emplace(work()); });
    co_return std::move(*result);
  }

  AppError invalid_args(std::string_view key, std::string_view reason) const;

 private:
  // The value under `key`; null pointer for an absent optional key.
  Result<const nlohmann::json*> lookup(std::string_view key, bool required) const;

  template <class F, class T>
  Result<void> read_field(const F& f, T& out) const {
    using M = typename F::Member;
    if constexpr (json::is_optional_v<M>) {
      out.*(f.member) = QV_TRY(optional_arg<typename M::value_type>(f.key));
    } else {
      if (f.flags.has(json::kDefault)) {
        auto value = QV_TRY(optional_arg<M>(f.key));
        if (value) out.*(f.member) = std::move(*value);
      } else {
        out.*(f.member) = QV_TRY(arg<M>(f.key));
      }
    }
    return {};
  }

  std::string name_;
  CallArgs args_;
  std::string window_;
  AppHandle* app_;
  Runtime* runtime_;
};

// A handler's success value. Records keep their declaration order; values built as
// `nlohmann::json` convert with their keys in ascending order.
using ReplyValue = nlohmann::ordered_json;

// The reply value of anything the JSON writer knows: records in declaration order, optionals as
// null, lists, texts, numbers.
template <class T>
ReplyValue reply(const T& value) {
  return json::write_json(value);
}
inline ReplyValue reply(std::nullptr_t) { return nullptr; }
using CommandTask = boost::asio::awaitable<Result<ReplyValue>>;
// What a typed spawned handler returns: its reply value, or the error the call is rejected with.
template <class R>
using Task = boost::asio::awaitable<Result<R>>;
using SpawnedHandler = std::function<CommandTask(CallContext)>;
// A spawned handler whose reply is JSON text it wrote itself (RawReply rows).
using TextTask = boost::asio::awaitable<Result<std::string>>;
using SpawnedTextHandler = std::function<TextTask(CallContext)>;
using InlineHandler = std::function<Result<ReplyValue>(CallContext&)>;
// An inline handler that answers the call itself: one whose answer comes from elsewhere (a
// window's own loop) or is not JSON (bytes).
using AnsweringHandler = std::function<void(CallContext&, Reply)>;

struct TypeDesc;

// The declared argument and reply types of a command row (see type_description.h).
struct RowTypes {
  const TypeDesc* (*args)();
  const TypeDesc* (*reply)();
};

class Dispatcher {
 public:
  Dispatcher(Runtime& runtime, AppHandle& app);

  // Attaches a handler. Fails when the name is not in the command table, has the other mode,
  // or already has a handler.
  Result<void> add_spawned(std::string_view name, SpawnedHandler handler);
  Result<void> add_inline(std::string_view name, InlineHandler handler);

  // Attaches a typed row: the call's arguments are read as the record Args (RawArgs: left to
  // the handler, NoArgs: none) with CallContext::args' texts, or by Args' own static
  // `read(const CallContext&)` where it has one, and the handler's value of type R is the reply,
  // written as lib::reply writes it. The handler is
  //   Task<R>(CallContext, Args)            for a spawned command,
  //   Result<R>(CallContext&, Args)         for an inline one,
  //   void(CallContext&, Args, Reply)       for an inline one that answers with an R itself.
  // Defined in command_rows.h, which the command files include.
  template <class Args, class R, class F>
  Result<void> add(std::string_view name, F handler);
  // The same with Args and R taken from the handler's signature.
  template <class R, class Args>
  Result<void> add(std::string_view name, Task<R> (*handler)(CallContext, Args)) {
    return add<Args, R>(name, handler);
  }
  template <class R, class Args>
  Result<void> add(std::string_view name, Result<R> (*handler)(CallContext&, Args)) {
    return add<Args, R>(name, handler);
  }

  // Declares that a command deliberately has no handler: it answers "命令 <name> 暂不可用".
  // Fails when the name is not a command or already has a row.
  Result<void> add_unavailable(std::string_view name);

  // The row of the command at `index` of command_table(), as declared.
  bool has_handler(std::size_t index) const;
  bool is_unavailable(std::size_t index) const;
  // The declared types of a typed row; none for an untyped or missing handler.
  std::optional<RowTypes> row_types(std::size_t index) const;

  // Takes one call. Returns false, without replying, when the name is not a command. A spawned
  // handler runs on the runtime and the call returns at once; an inline one runs here.
  // Commands without a handler yet answer with an error saying so.
  bool dispatch_command(CommandCall call);

  // Command names that have no handler attached (declared unavailable or not).
  std::vector<std::string_view> unserved() const;

 private:
  struct Slot {
    SpawnedHandler spawned;
    SpawnedTextHandler spawned_text;
    InlineHandler inline_handler;
    AnsweringHandler answering;
    bool unavailable = false;
    std::optional<RowTypes> types;
  };
  Result<Slot*> slot_for(std::string_view name, CommandMode mode);
  Result<void> add_typed_spawned(std::string_view name, SpawnedHandler handler, RowTypes types);
  Result<void> add_typed_spawned_text(std::string_view name, SpawnedTextHandler handler,
                                      RowTypes types);
  Result<void> add_typed_inline(std::string_view name, InlineHandler handler, RowTypes types);
  Result<void> add_typed_answering(std::string_view name, AnsweringHandler handler, RowTypes types);

  Runtime& runtime_;
  AppHandle& app_;
  std::vector<Slot> slots_;  // parallel to command_table()
};

}  // namespace qv::lib
