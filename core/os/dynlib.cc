#include "core/os/dynlib.h"

#if defined(QUELLOR_PORTABLE) && QUELLOR_PORTABLE

namespace quellor::os {

// The portable build is one static executable: it has no dynamic loader, and
// glibc's static dlopen would load the host's own C library beside the
// linked one. Its libraries are linked in (core/os/library.h); nothing is
// ever opened, and no DynamicLibrary is ever made.
Error DynamicLibrary::Open(const std::string& soname, std::unique_ptr<DynamicLibrary>* lib) {
  lib->reset();
  return Error("load " + soname + ": this build opens no shared library");
}

DynamicLibrary::~DynamicLibrary() = default;

Error DynamicLibrary::Lookup(const char* name, void** sym) {
  *sym = nullptr;
  return Error("load " + soname_ + ": symbol " + name + " not found");
}

}  // namespace quellor::os

#else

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

#endif
