#include "core/os/dynlib.h"

#include <dlfcn.h>

namespace quellor::os {
namespace {

// LeakSanitizer cannot scan the thread-local blocks of libraries that were
// unloaded (its tracer crashes at exit), so sanitizer builds keep them.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kKeepLoaded = RTLD_NODELETE;
#else
constexpr int kKeepLoaded = 0;
#endif

}  // namespace

Error DynamicLibrary::Open(const std::string& soname, std::unique_ptr<DynamicLibrary>* lib) {
  lib->reset();
  if (soname.empty() || soname.find('/') != std::string::npos) {
    return Error("load " + soname + ": not a library name");
  }
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL | kKeepLoaded);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Error("load " + soname + ": " + (why != nullptr ? why : "unknown error"));
  }
  lib->reset(new DynamicLibrary(handle, soname));
  return Error();
}

DynamicLibrary::~DynamicLibrary() { dlclose(handle_); }

Error DynamicLibrary::Lookup(const char* name, void** sym) {
  dlerror();  // clear any earlier message
  *sym = dlsym(handle_, name);
  if (*sym == nullptr) {
    return Error("load " + soname_ + ": symbol " + name + " not found");
  }
  return Error();
}

}  // namespace quellor::os
