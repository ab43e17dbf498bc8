/*
 * Publishes the start-up state through an atomic pointer that readers load without a lock; while
 * it is null they get a static not-run state. set_startup stores a state once, and a
 * StartupOverride puts its own in and later restores the pointer it found. The error functions
 * separately reduce an exception to a short demangled type name and its message.
 */
#include "media/startup.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <typeinfo>

namespace pixelfund {
namespace {

const StartupState& not_run_state() {
  static const StartupState state = [] {
    StartupState s;
    s.tsk_error = LoadError{"StartupNotRun", "der Programmstart wurde nicht durchlaufen"};
    return s;
  }();
  return state;
}

std::atomic<const StartupState*> g_state{nullptr};
// Guards set_startup alone: an override neither tests nor sets it.
std::atomic<bool> g_fixed{false};

// "ns::Outer<int>::Inner" -> "Inner"; "pixelfund::OsError" -> "OsError".
std::string short_type_name(const char* mangled) {
  if (!mangled) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Drop template arguments (balanced <...>) so their "::" do not count.
  std::string flat;
  int depth = 0;
  for (char c : name) {
    if (c == '<') ++depth;
    else if (c == '>') { if (depth > 0) --depth; }
    else if (depth == 0) flat += c;
  }
  // With "ns::Outer<a::B>" flat is "ns::Outer", giving "Outer"; with the arguments kept, the last
  // "::" would give "B>".
  auto pos = flat.rfind("::");
  if (pos != std::string::npos) flat = flat.substr(pos + 2);
  return flat.empty() ? name : flat;
}

}  // namespace

const StartupState& startup() {
  const StartupState* s = g_state.load(std::memory_order_acquire);
  return s ? *s : not_run_state();
}

void set_startup(StartupState state) {
  if (g_fixed.exchange(true))
    throw std::logic_error("start-up state already fixed");
  // Lives for the whole run; never freed, never changed.
  g_state.store(new StartupState(std::move(state)), std::memory_order_release);
}

StartupOverride::StartupOverride(StartupState state)
    : previous_(g_state.load(std::memory_order_acquire)),
      mine_(new StartupState(std::move(state))) {
  g_state.store(mine_, std::memory_order_release);
}

// Nested overrides must end in reverse order, and references that startup() gave to this state
// dangle afterwards.
StartupOverride::~StartupOverride() {
  g_state.store(previous_, std::memory_order_release);
  delete mine_;
}

std::string error_kind(const std::exception& e) {
  return short_type_name(typeid(e).name());
}

std::string current_error_kind() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  return t ? short_type_name(t->name()) : "unknown";
}

LoadError current_load_error() {
  LoadError err{current_error_kind(), ""};
  try {
    // Rethrowing gives typed access to the current exception; with none being handled, this ends
    // in std::terminate.
    throw;
  } catch (const std::exception& e) {
    err.message = e.what();
  } catch (...) {
  }
  return err;
}

}  // namespace pixelfund
