#include "commands/dispatcher.h"

#include "app/app_state.h"
#include "platform/app.h"

namespace morvex {
namespace {

void answer(Responder& responder, const CommandOutput& out) {
  if (out.ok()) {
    // Text read from files may hold ill-formed UTF-8: it is replaced, not thrown on.
    responder.resolve(
        out.value().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } else {
    responder.reject(out.error());
  }
}

// A body that throws still answers its call, and never takes the UI thread
// or a worker down with it.
CommandOutput run_body(const CommandBody& body, CommandContext& ctx) {
  try {
    return body(ctx);
  } catch (const std::exception& e) {
    return make_error(e.what());
  } catch (...) {
    return make_error("command failed");
  }
}

}  // namespace

void CommandTable::add(std::string name, CommandKind kind, CommandBody body, CommandNeeds needs) {
  entries_.insert_or_assign(std::move(name), Entry{kind, std::move(body), needs});
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

namespace {

void run_entry(const CommandTable::Entry& entry, App& app, std::shared_ptr<AppState> state,
               Invocation call) {
  if (entry.kind == CommandKind::Sync) {
    CommandContext ctx{app, std::move(state), Args(call.name, std::move(call.args))};
    answer(*call.responder, run_body(entry.body, ctx));
    return;
  }
  // The task keeps its own copy of the body and of the arguments.
  app.spawn([&app, body = entry.body, state = std::move(state), name = std::move(call.name),
              args = std::move(call.args), responder = std::move(call.responder)]() mutable {
    CommandContext ctx{app, std::move(state), Args(std::move(name), std::move(args))};
    answer(*responder, run_body(body, ctx));
  });
}

}  // namespace

bool invoke_handler(const CommandTable& table, App& app, Invocation& call) {
  const CommandTable::Entry* entry = table.find(call.name);
  if (entry == nullptr) return false;

  std::shared_ptr<AppState> state = app.state<AppState>();
  if (state == nullptr) {
    // Only before the set-up has run, which the page cannot see.
    call.responder->reject("The application is still starting");
    return true;
  }
  if (entry->needs == CommandNeeds::Account) {
    // Until the account is restored the call waits; the gate opens on the
    // UI thread, where synchronous bodies belong. The table outlives the
    // event loop, so the entry stays valid.
    auto& gate = state->restored;
    gate.when_open([entry, &app, state = std::move(state), call = std::move(call)]() mutable {
      run_entry(*entry, app, std::move(state), std::move(call));
    });
    return true;
  }
  run_entry(*entry, app, std::move(state), std::move(call));
  return true;
}

}  // namespace morvex
