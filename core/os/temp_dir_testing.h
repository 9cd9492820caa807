// A scratch directory for tests: created under /tmp, removed with everything
// in it when the object goes away. Helpers build small file trees in it; a
// helper that fails ends the test program.
#ifndef QUELLOR_CORE_OS_TEMP_DIR_TESTING_H_
#define QUELLOR_CORE_OS_TEMP_DIR_TESTING_H_

#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quellor::os::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quellor_test_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Fail("mkdtemp", tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    ::nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // Creates the directory rel and its parents.
  void MakeDir(std::string_view rel) const {
    std::string p = path_;
    std::string_view rest = rel;
    while (!rest.empty()) {
      auto slash = rest.find('/');
      p += "/";
      p += rest.substr(0, slash);
      ::mkdir(p.c_str(), 0755);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
  }
  // Writes a file at rel (parents created) with the given content and, when
  // given, mode; returns its path.
  std::string WriteFile(std::string_view rel, std::string_view content,
                        std::optional<mode_t> mode = std::nullopt) const {
    MakeParent(rel);
    std::string p = Path(rel);
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) Fail("write", p);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    if (mode && ::chmod(p.c_str(), *mode) != 0) Fail("chmod", p);
    return p;
  }
  // Creates a symbolic link at rel pointing to target (parents created).
  void Symlink(std::string_view rel, const std::string& target) const {
    MakeParent(rel);
    std::string p = Path(rel);
    ::unlink(p.c_str());
    if (::symlink(target.c_str(), p.c_str()) != 0) Fail("symlink", p);
  }
  // Creates a hard link at rel to the existing file existing_rel.
  void HardLink(std::string_view rel, std::string_view existing_rel) const {
    MakeParent(rel);
    if (::link(Path(existing_rel).c_str(), Path(rel).c_str()) != 0) Fail("link", Path(rel));
  }

 private:
  // A fixture that cannot be built is no test: stop at once.
  [[noreturn]] static void Fail(const char* op, const std::string& path) {
    std::fprintf(stderr, "TempDir: %s %s failed\n", op, path.c_str());
    std::abort();
  }
  void MakeParent(std::string_view rel) const {
    auto slash = rel.rfind('/');
    if (slash != std::string_view::npos) MakeDir(rel.substr(0, slash));
  }

  std::string path_;
};

}  // namespace quellor::os::testing

#endif  // QUELLOR_CORE_OS_TEMP_DIR_TESTING_H_
