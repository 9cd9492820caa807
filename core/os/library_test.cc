#include "core/os/library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace quellor::os {
namespace {

// The same binding code gives working functions in either build: looked up
// in the C library opened at run time (native) or the linked ones
// (portable).
TEST(LibraryTest, BindsCallableFunctionsInEitherBuild) {
  std::unique_ptr<Library> lib;
  ASSERT_FALSE(Library::Open("libc.so.6", &lib));
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->soname(), "libc.so.6");
  decltype(&::getpid) pid = nullptr;
  decltype(&::labs) abs = nullptr;
  ASSERT_FALSE(QUELLOR_BIND_FUNCTION(*lib, getpid, &pid));
  ASSERT_FALSE(QUELLOR_BIND_FUNCTION(*lib, labs, &abs));
  EXPECT_EQ(pid(), ::getpid());
  EXPECT_EQ(abs(-7), 7);
  if constexpr (kLibrariesLinkedIn) {
    EXPECT_EQ(pid, &::getpid);  // the linked function itself
  }
}

TEST(LibraryTest, WhatEachBuildRefuses) {
  std::unique_ptr<Library> lib;
  std::unique_ptr<DynamicLibrary> loaded;
  if constexpr (kLibrariesLinkedIn) {
    // Nothing is opened, so no library is missing; and nothing can open one.
    EXPECT_FALSE(Library::Open("libnosuch.so.9", &lib));
    EXPECT_EQ(DynamicLibrary::Open("libc.so.6", &loaded).message(),
              "load libc.so.6: this build opens no shared library");
    EXPECT_EQ(loaded, nullptr);
  } else {
    Error err = Library::Open("libnosuch.so.9", &lib);
    EXPECT_TRUE(err.message().starts_with("load libnosuch.so.9: ")) << err.message();
    EXPECT_EQ(lib, nullptr);
    ASSERT_FALSE(Library::Open("libc.so.6", &lib));
    void (*missing)() = nullptr;
    EXPECT_EQ(lib->Bind("quellor_no_such_function", static_cast<void (*)()>(nullptr), &missing).message(),
              "load libc.so.6: symbol quellor_no_such_function not found");
    EXPECT_EQ(Library::Open("/lib/libc.so.6", &lib).message(), "load /lib/libc.so.6: not a library name");
  }
}

}  // namespace
}  // namespace quellor::os
