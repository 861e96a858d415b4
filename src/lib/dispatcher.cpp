/*
 * Routes a command call to its handler and sees that the page gets one answer. Registration fills
 * one slot per entry of the command table, and find_command() gives the index that table and slots
 * share. dispatch_command() runs Inline handlers on the calling thread and starts Spawned ones on
 * the runtime's task executor, where a completion callback answers. Both turn errors and
 * exceptions into rejections through Reply, whose copies share one state and let only the first
 * answer out.
 */
#include "lib/dispatcher.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "support/exception_what.h"
#include "support/json_write.h"
#include "support/page_error_kind.h"
#include "support/runtime.h"

namespace qv::lib {

// Shared by all copies of a Reply, so its destructor runs only when the last copy is gone.
struct Reply::State {
  Sink sink;
  BytesSink bytes_sink;
  std::atomic<bool> answered{false};

  // The exchange succeeds for a single caller even when two threads answer at once; later answers
  // are dropped without an error.
  bool first_answer() {
    bool expected = false;
    return answered.compare_exchange_strong(expected, true);
  }

  void send(bool ok, std::string text) {
    if (first_answer()) sink(ok, std::move(text));
  }

  // Catches a handler that let go of its Reply, or a task destroyed before it finished: without
  // this the page would wait for ever. The rejection is sent from whichever thread releases the
  // last copy.
  ~State() {
    if (!answered.load()) {
      spdlog::warn("command call dropped without an answer; rejecting it");
      send(false, nlohmann::json(std::string(kUnansweredText)).dump());
    }
  }
};

Reply::Reply(Sink sink, BytesSink bytes_sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->bytes_sink = std::move(bytes_sink);
}

void Reply::resolve(const nlohmann::ordered_json& value) {
  auto text = json::write_compact(value);
  // A value that cannot be written as JSON becomes a rejection, so the call does not stay open.
  if (!text) {
    reject_text(text.error());
    return;
  }
  state_->send(true, std::move(*text));
}

void Reply::resolve_text(std::string json_text) { state_->send(true, std::move(json_text)); }

void Reply::resolve_bytes(std::string bytes) {
  if (state_->bytes_sink) {
    // The answer is claimed here directly, because send() would go to the text sink.
    if (state_->first_answer()) state_->bytes_sink(std::move(bytes));
    return;
  }
  std::string text;
  // At most three digits and a comma per byte, plus the two brackets: the bytes 00 FF reserve 10
  // characters and give "[0,255]", which is 7.
  text.reserve(bytes.size() * 4 + 2);
  text += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) text += ',';
    // Without the cast a byte of 0xFF would print as -1 where char is signed.
    text += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  text += ']';
  state_->send(true, std::move(text));
}

// An error with a page kind goes as {"message": <its text>, "kind": <the kind>}, so that the
// pages act on the kind and still show the text; every other one as its text alone.
void Reply::reject(const AppError& error) {
  auto kind = app_error_page_kind(error);
  if (!kind) return reject_text(format_app_error(error));
  nlohmann::ordered_json body;
  body["message"] = format_app_error(error);
  body["kind"] = *kind;
  state_->send(false, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Reply::reject_text(const std::string& text) {
  // The display text may itself hold invalid UTF-8 (an OS message, a file name): replace
  // rather than fail, so the call is still answered.
  state_->send(false,
               nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool Reply::answered() const { return state_->answered.load(); }

boost::asio::awaitable<void> run_on_blocking_pool(Runtime& runtime, std::function<void()> work) {
  co_await run_blocking(runtime, std::move(work));
}

// Returns without waiting for the work, and gives the caller no sign of when it ends.
void post_to_blocking_pool(Runtime& runtime, std::function<void()> work) {
  boost::asio::post(runtime.blocking_executor(), std::move(work));
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

AppError CallContext::invalid_args(std::string_view key, std::string_view reason) const {
  return AppError::other("invalid args `" + std::string(key) + "` for command `" + name_ +
                         "`: " + std::string(reason));
}

// Has three outcomes: a pointer to the value, a null pointer for an absent optional key, or an
// error. A key present with JSON null yields a pointer to that null, not a null pointer. The
// pointer leads into this context's arguments, so it must not be used after they are moved or
// destroyed.
Result<const nlohmann::json*> CallContext::lookup(std::string_view key, bool required) const {
  // A bytes payload has no keys, so it is refused even when the key is optional.
  if (std::holds_alternative<Bytes>(args_)) {
    return fail(invalid_args(key, "command " + name_ + " expected a value for key " +
                                      std::string(key) + " but the IPC call used a bytes payload"));
  }
  const auto& obj = std::get<nlohmann::json>(args_);
  // Arguments that are not an object are treated as an object without the key.
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
  }
  if (required) {
    return fail(
        invalid_args(key, "command " + name_ + " missing required key " + std::string(key)));
  }
  return static_cast<const nlohmann::json*>(nullptr);
}

// The slots are sized once to match the table, so a table index is valid for both and slot
// pointers stay good during registration.
Dispatcher::Dispatcher(Runtime& runtime, AppHandle& app)
    : runtime_(runtime), app_(app), slots_(command_table().size()) {}

// The common check of all registrations: the name must exist, the mode must match and the slot
// must be free. Nothing is changed on failure, so the first handler stays in place.
Result<Dispatcher::Slot*> Dispatcher::slot_for(std::string_view name, CommandMode mode) {
  auto idx = find_command(name);
  if (!idx) return fail(AppError::other("no command named " + std::string(name)));
  if (command_table()[*idx].mode != mode) {
    return fail(AppError::other("command " + std::string(name) + " has the other mode"));
  }
  Slot& slot = slots_[*idx];
  // An unavailable mark occupies the slot too, so a command cannot be both marked and served,
  // whichever comes first.
  if (slot.spawned || slot.spawned_text || slot.inline_handler || slot.answering ||
      slot.unavailable) {
    return fail(AppError::other("command " + std::string(name) + " already has a handler"));
  }
  return &slot;
}

Result<void> Dispatcher::add_spawned(std::string_view name, SpawnedHandler handler) {
  Slot* slot = QV_TRY(slot_for(name, CommandMode::Spawned));
  slot->spawned = std::move(handler);
  return {};
}

Result<void> Dispatcher::add_inline(std::string_view name, InlineHandler handler) {
  Slot* slot = QV_TRY(slot_for(name, CommandMode::Inline));
  slot->inline_handler = std::move(handler);
  return {};
}

Result<void> Dispatcher::add_typed_spawned(std::string_view name, SpawnedHandler handler,
                                           RowTypes types) {
  Slot* slot = QV_TRY(slot_for(name, CommandMode::Spawned));
  slot->spawned = std::move(handler);
  slot->types = types;
  return {};
}

Result<void> Dispatcher::add_typed_spawned_text(std::string_view name, SpawnedTextHandler handler,
                                                RowTypes types) {
  Slot* slot = QV_TRY(slot_for(name, CommandMode::Spawned));
  slot->spawned_text = std::move(handler);
  slot->types = types;
  return {};
}

Result<void> Dispatcher::add_typed_inline(std::string_view name, InlineHandler handler,
                                          RowTypes types) {
  Slot* slot = QV_TRY(slot_for(name, CommandMode::Inline));
  slot->inline_handler = std::move(handler);
  slot->types = types;
  return {};
}

Result<void> Dispatcher::add_typed_answering(std::string_view name, AnsweringHandler handler,
                                             RowTypes types) {
  // Answering rows are Inline because the handler starts on the calling thread, even if its reply
  // is sent later.
  Slot* slot = QV_TRY(slot_for(name, CommandMode::Inline));
  slot->answering = std::move(handler);
  slot->types = types;
  return {};
}

Result<void> Dispatcher::add_unavailable(std::string_view name) {
  auto idx = find_command(name);
  if (!idx) return fail(AppError::other("no command named " + std::string(name)));
  // The mode comes from the table itself, so the mode check in slot_for() passes and only an
  // occupied slot can be refused.
  Slot* slot = QV_TRY(slot_for(name, command_table()[*idx].mode));
  slot->unavailable = true;
  return {};
}

// A command marked unavailable has no handler, so unserved() lists it as well. An index beyond the
// table throws std::out_of_range.
bool Dispatcher::has_handler(std::size_t index) const {
  const Slot& slot = slots_.at(index);
  return slot.spawned || slot.spawned_text || slot.inline_handler || slot.answering;
}

bool Dispatcher::is_unavailable(std::size_t index) const { return slots_.at(index).unavailable; }

std::optional<RowTypes> Dispatcher::row_types(std::size_t index) const {
  return slots_.at(index).types;
}

std::vector<std::string_view> Dispatcher::unserved() const {
  std::vector<std::string_view> out;
  auto table = command_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!has_handler(i)) out.push_back(table[i].name);
  }
  return out;
}

namespace {

std::string exception_text(std::exception_ptr e) {
  auto what = exception_what(std::move(e));
  return what ? "内部错误：" + *what : std::string("内部错误");
}

void answer(Reply& reply, const Result<ReplyValue>& result) {
  if (result) {
    reply.resolve(*result);
  } else {
    reply.reject(result.error());
  }
}

std::string not_available_text(std::string_view name) {
  return "命令 " + std::string(name) + " 暂不可用";
}

}  // namespace

// False means only that the name is not in the table. Every known command returns true, even when
// it is rejected at once or its task has yet to run.
bool Dispatcher::dispatch_command(CommandCall call) {
  auto idx = find_command(call.name);
  if (!idx) return false;
  const CommandEntry& entry = command_table()[*idx];
  const Slot& slot = slots_[*idx];

  if (entry.mode == CommandMode::Inline) {
    // Commands marked unavailable and commands nobody registered get the same text.
    if (!slot.inline_handler && !slot.answering) {
      call.reply.reject_text(not_available_text(entry.name));
      return true;
    }
    // The name is moved into the context here, so later messages use the table entry's name.
    CallContext ctx(std::move(call.name), std::move(call.args), std::move(call.window), &app_,
                    &runtime_);
    try {
      if (slot.answering) {
        slot.answering(ctx, call.reply);
      } else {
        answer(call.reply, slot.inline_handler(ctx));
      }
    } catch (...) {
      // A handler that fails in a way nobody expected still answers the page.
      spdlog::error("command {} failed unexpectedly", entry.name);
      // If the handler had already answered before it threw, this rejection is dropped and the
      // page keeps the first answer.
      call.reply.reject_text(exception_text(std::current_exception()));
    }
    return true;
  }

  if (!slot.spawned && !slot.spawned_text) {
    call.reply.reject_text(not_available_text(entry.name));
    return true;
  }
  // The completion callback holds this copy. Should the runtime destroy the task unfinished,
  // releasing the last copy still rejects the call.
  Reply reply = call.reply;
  // Shared so that copies of the task's function object do not copy the arguments. The function
  // runs once and moves the context out, leaving nothing usable behind.
  auto ctx = std::make_shared<CallContext>(std::move(call.name), std::move(call.args),
                                           std::move(call.window), &app_, &runtime_);
  if (slot.spawned_text) {
    // Copied out of the slot, so the running task does not refer back to the dispatcher's table.
    SpawnedTextHandler handler = slot.spawned_text;
    boost::asio::co_spawn(
        runtime_.task_executor(),
        [handler, ctx]() -> TextTask { co_return co_await handler(std::move(*ctx)); },
        [reply, name = entry.name](std::exception_ptr e, Result<std::string> result) mutable {
          // Tested first, because after an exception the result is only a default value and could
          // pass for a success.
          if (e) {
            spdlog::error("command {} failed unexpectedly", name);
            reply.reject_text(exception_text(e));
          } else if (result) {
            reply.resolve_text(std::move(*result));
          } else {
            reply.reject(result.error());
          }
        });
    return true;
  }
  SpawnedHandler handler = slot.spawned;
  boost::asio::co_spawn(
      runtime_.task_executor(),
      [handler, ctx]() -> CommandTask { co_return co_await handler(std::move(*ctx)); },
      [reply, name = entry.name](std::exception_ptr e, Result<ReplyValue> result) mutable {
        if (e) {
          spdlog::error("command {} failed unexpectedly", name);
          reply.reject_text(exception_text(e));
          return;
        }
        answer(reply, result);
      });
  return true;
}

}  // namespace qv::lib
