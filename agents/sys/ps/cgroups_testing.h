// Control groups made by tests in the machine's own hierarchies, listed in the
// registry that the end-to-end harness keeps (tests/e2e/harness.py): a test
// that is killed leaves nothing the next run cannot sweep, and a parent that
// runs share (/docker, /lxc) is removed by the run that leaves it empty.
//
// The registry, /run/quellor-e2e/cgroups, changed only under the lock
// /run/quellor-e2e/lock, holds one line per group a run made: its owner
// ("PID-STARTTIME" of the process that made it, "-" once only the run that
// empties it may remove it), the hierarchy ("devices") and the group's path
// below the hierarchy's root. Groups that existed before are never listed.
#ifndef QUELLOR_AGENTS_SYS_PS_CGROUPS_TESTING_H_
#define QUELLOR_AGENTS_SYS_PS_CGROUPS_TESTING_H_

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quellor::ps::testing {

inline constexpr char kRegistryDir[] = "/run/quellor-e2e";

inline constexpr char kOwnerVar[] = "QUELLOR_E2E_OWNER";

// The owner of this run as the host's PID namespace sees it, "PID-STARTTIME"
// as the harness names it: inherited (a test that re-executes itself in a PID
// namespace names itself first, see BecomeRunOwner), else this process.
inline std::string ProcessOwner() {
  if (const char* owner = std::getenv(kOwnerVar)) return owner;
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 0; i <= 19; ++i) fields >> field;  // the 22nd field: the start time
  return std::to_string(::getpid()) + "-" + field;
}

// Makes this process the owner of its run, for itself and what it executes;
// call it before entering a PID namespace.
inline void BecomeRunOwner() {
  if (std::getenv(kOwnerVar) == nullptr) ::setenv(kOwnerVar, ProcessOwner().c_str(), 1);
}

// The registry's lines, read and written back under its lock.
class ListedGroups {
 public:
  ListedGroups() {
    ::mkdir(kRegistryDir, 0700);
    lock_ = ::open((std::string(kRegistryDir) + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    std::ifstream in(std::string(kRegistryDir) + "/cgroups");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines_.push_back(line);
    }
  }
  ~ListedGroups() {
    if (lock_ < 0) return;  // never written without the lock
    const std::string path = std::string(kRegistryDir) + "/cgroups";
    {
      std::ofstream out(path + ".new", std::ios::trunc);
      for (const std::string& line : lines_) out << line << "\n";
    }
    std::rename((path + ".new").c_str(), path.c_str());
    ::close(lock_);  // releases the lock
  }
  ListedGroups(const ListedGroups&) = delete;
  ListedGroups& operator=(const ListedGroups&) = delete;

  std::vector<std::string>& lines() { return lines_; }

 private:
  int lock_ = -1;
  std::vector<std::string> lines_;
};

// Removes an empty group: true once it is gone. One whose last processes
// are still leaving is tried again for a while; one that holds groups of its
// own is not waited for.
inline bool RemoveGroup(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
      if (entry.is_directory(ec)) return false;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Makes the group rel (and the parents it lacks) under the hierarchy at root,
// of the given kind ("devices"), listing each group it makes in *made (paths
// below root, shallowest first). False when a group could not be made; what
// was made is in *made all the same.
inline bool MakeListedGroup(const std::string& root, const std::string& kind, const std::string& rel,
                            std::vector<std::string>* made) {
  ListedGroups listed;
  const std::string owner = ProcessOwner();
  std::string path;
  std::size_t start = 0;
  while (start < rel.size()) {
    const std::size_t slash = rel.find('/', start);
    path += (path.empty() ? "" : "/") + rel.substr(start, slash - start);
    if (::mkdir((root + "/" + path).c_str(), 0755) == 0) {
      made->push_back(path);
      listed.lines().push_back(owner + " " + kind + " " + path);
    } else if (errno != EEXIST) {
      return false;
    }
    start = slash == std::string::npos ? rel.size() : slash + 1;
  }
  return true;
}

// Removes the groups made, deepest first, and unlists them; one that another
// run's groups keep busy is left to the run that empties it.
inline void RemoveListedGroups(const std::string& root, const std::string& kind, const std::vector<std::string>& made) {
  ListedGroups listed;
  const std::string owner = ProcessOwner();
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    const bool gone = RemoveGroup(root + "/" + *it);
    for (std::string& line : listed.lines()) {
      if (line == owner + " " + kind + " " + *it) line = gone ? "" : "- " + kind + " " + *it;
    }
  }
  // Shared groups left to the last run out, deepest first: this one may be it.
  const std::string shared = "- " + kind + " ";
  std::vector<std::string*> left;
  for (std::string& line : listed.lines()) {
    if (line.starts_with(shared)) left.push_back(&line);
  }
  std::sort(left.begin(), left.end(), [](const std::string* a, const std::string* b) {
    return std::count(a->begin(), a->end(), '/') > std::count(b->begin(), b->end(), '/');
  });
  for (std::string* line : left) {
    const std::string path = root + "/" + line->substr(shared.size());
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) line->clear();
  }
  std::erase(listed.lines(), std::string());
}

}  // namespace quellor::ps::testing

#endif  // QUELLOR_AGENTS_SYS_PS_CGROUPS_TESTING_H_
