// The functions of a C library the helper calls (libseccomp, libcurl,
// libcrypto), from wherever this build takes the library:
//
//  - the Debian-native build opens the system's shared library at run time
//    (DynamicLibrary, by soname), so that Debian's security updates reach
//    the helper and a process that never uses the library never maps it;
//  - the portable build (QUELLOR_PORTABLE) has the library linked into the
//    executable: nothing is opened, no dynamic loader exists, and each
//    function is the linked one.
//
// Callers write the binding once, for both builds:
//
//   std::unique_ptr<os::Library> lib;
//   if (Error err = os::Library::Open("libz.so.1", &lib)) return err;
//   decltype(&::zlibVersion) version = nullptr;
//   if (Error err = QUELLOR_BIND_FUNCTION(*lib, zlibVersion, &version)) return err;
//
// QUELLOR_BIND_FUNCTION(lib, name, out) names the function once: its text
// for the run-time lookup, and, in the portable build only, its address
// (`&::name`), so that only the portable build references the symbol and
// the native build links nothing of the library. A portable target that
// binds a library's functions links the library's archive.
//
// A Library is kept as long as the functions bound from it are used: in the
// native build the shared library is unmapped with it.
#ifndef QUELLOR_CORE_OS_LIBRARY_H_
#define QUELLOR_CORE_OS_LIBRARY_H_

#include <memory>
#include <string>

#include "core/error.h"
#include "core/os/dynlib.h"

namespace quellor::os {

// Whether this build links its C libraries in (the portable build) rather
// than opening them at run time.
#if defined(QUELLOR_PORTABLE) && QUELLOR_PORTABLE
inline constexpr bool kLibrariesLinkedIn = true;
#else
inline constexpr bool kLibrariesLinkedIn = false;
#endif

class Library {
 public:
  // The native build opens soname (DynamicLibrary::Open: a file name
  // without "/", every symbol resolved now); the portable build opens
  // nothing and keeps soname for its messages.
  static Error Open(const std::string& soname, std::unique_ptr<Library>* lib);

  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  // Stores the function called name in *fn: the linked one (linked, never
  // null in the portable build), else the one looked up in the opened
  // library. Use QUELLOR_BIND_FUNCTION rather than calling this directly.
  template <typename Fn>
  Error Bind(const char* name, Fn* linked, Fn** fn) {
    if constexpr (kLibrariesLinkedIn) {
      *fn = linked;
      if (linked == nullptr) return Error("load " + soname_ + ": symbol " + name + " not linked in");
      return Error();
    } else {
      (void)linked;
      return loaded_->Bind(name, fn);
    }
  }

  const std::string& soname() const { return soname_; }

 private:
  Library(std::unique_ptr<DynamicLibrary> loaded, std::string soname)
      : loaded_(std::move(loaded)), soname_(std::move(soname)) {}

  std::unique_ptr<DynamicLibrary> loaded_;  // null in the portable build
  std::string soname_;
};

}  // namespace quellor::os

#if defined(QUELLOR_PORTABLE) && QUELLOR_PORTABLE
#define QUELLOR_LINKED_FUNCTION(name) (&::name)
#else
#define QUELLOR_LINKED_FUNCTION(name) (static_cast<decltype(&::name)>(nullptr))
#endif
#define QUELLOR_BIND_FUNCTION(lib, name, out) ((lib).Bind(#name, QUELLOR_LINKED_FUNCTION(name), (out)))

#endif  // QUELLOR_CORE_OS_LIBRARY_H_
