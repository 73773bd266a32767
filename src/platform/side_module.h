// Modules that sit next to the executable and carry libraries only some
// runs need (the desktop, the document parsers, HTTP). Each is loaded on
// first use, so a process that never needs them never maps them.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "util/result.h"

namespace morvex {

// The address of `symbol` in the module `file_name` beside the executable.
// The module is loaded on the first call and stays loaded. Fails with text
// that names the module and the cause.
Result<void*> side_module_symbol(const char* file_name, const char* symbol);

// A table of functions that a program either links in, registering it at
// start, or takes from a module's entry point (`const Table* entry()`) on
// first use.
template <typename Table>
class SideModuleTable {
 public:
  SideModuleTable(const char* file_name, const char* entry) : file_name_(file_name), entry_(entry) {}

  void use_linked(const Table* table) { linked_.store(table); }

  Result<const Table*> get() {
    if (const Table* table = linked_.load()) return table;
    std::call_once(loaded_once_, [this] {
      auto entry = side_module_symbol(file_name_, entry_);
      if (entry)
        loaded_.emplace(reinterpret_cast<const Table* (*)()>(*entry)());
      else
        loaded_.emplace(std::move(entry).take_error());
    });
    return *loaded_;
  }

 private:
  const char* file_name_;
  const char* entry_;
  std::atomic<const Table*> linked_{nullptr};
  std::once_flag loaded_once_;
  std::optional<Result<const Table*>> loaded_;
};

}  // namespace morvex
