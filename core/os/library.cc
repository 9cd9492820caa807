/*
 * Opens the shared library in the native build and pairs it with its name; a failed open leaves
 * *lib empty, never the earlier library.
 */
#include "core/os/library.h"

namespace quellor::os {

Error Library::Open(const std::string& soname, std::unique_ptr<Library>* lib) {
  lib->reset();
  std::unique_ptr<DynamicLibrary> loaded;
#if !(defined(QUELLOR_PORTABLE) && QUELLOR_PORTABLE)
  if (Error err = DynamicLibrary::Open(soname, &loaded)) return err;
#endif
  lib->reset(new Library(std::move(loaded), soname));
  return Error();
}

Library::~Library() = default;

}  // namespace quellor::os
