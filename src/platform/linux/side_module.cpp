#include "platform/side_module.h"

#include <dlfcn.h>

#include <string>

#include "platform/executable_path.h"

namespace morvex {

Result<void*> side_module_symbol(const char* file_name, const char* symbol) {
  auto exe = current_executable_path();
  if (!exe) return make_error("cannot load " + std::string(file_name) + ": " + exe.error());
  const std::string module = (exe->parent_path() / file_name).string();
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return make_error(why ? std::string("cannot load ") + why : "cannot load " + module);
  }
  dlerror();
  void* address = dlsym(handle, symbol);
  if (!address) return make_error("cannot load " + module + ": it has no " + symbol);
  return address;
}

}  // namespace morvex
