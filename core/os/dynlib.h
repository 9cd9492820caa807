// A shared library loaded at run time, for optional features whose libraries
// the helper must not pay for unless they are used.
//
// Libraries are opened by soname only, so the dynamic loader looks in the
// system's standard library paths (and, under file capabilities, only there).
// The portable build opens none (Open fails): bind a library's functions
// through core/os/library.h, which takes the linked ones there.
//
//   std::unique_ptr<DynamicLibrary> lib;
//   if (Error err = DynamicLibrary::Open("libz.so.1", &lib)) return err;
//   decltype(&::zlibVersion) version;
//   if (Error err = lib->Bind("zlibVersion", &version)) return err;
#ifndef QUELLOR_CORE_OS_DYNLIB_H_
#define QUELLOR_CORE_OS_DYNLIB_H_

#include <memory>
#include <string>

#include "core/error.h"

namespace quellor::os {

class DynamicLibrary {
 public:
  // Opens soname (a file name without "/"), resolving all its symbols now.
  static Error Open(const std::string& soname, std::unique_ptr<DynamicLibrary>* lib);

  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  // Drops this reference to the library; the loader unmaps it once nothing
  // else holds it (libraries that pin themselves stay).
  ~DynamicLibrary();

  // Looks up a function by name and stores its address in *fn.
  template <typename Fn>
  Error Bind(const char* name, Fn** fn) {
    void* sym = nullptr;
    if (Error err = Lookup(name, &sym)) return err;
    *fn = reinterpret_cast<Fn*>(sym);
    return Error();
  }

  const std::string& soname() const { return soname_; }

 private:
  DynamicLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  Error Lookup(const char* name, void** sym);

  void* handle_;
  std::string soname_;
};

}  // namespace quellor::os

#endif  // QUELLOR_CORE_OS_DYNLIB_H_
