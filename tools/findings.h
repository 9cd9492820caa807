// The findings of quellorctl check: one line each, ok or a problem with what
// to do about it, written as text lines or as one JSON document.
#ifndef QUELLOR_TOOLS_FINDINGS_H_
#define QUELLOR_TOOLS_FINDINGS_H_

#include <string>
#include <vector>

namespace quellor::check {

// One line of the check.
struct Finding {
  std::string check;  // "owner", "mode", ...
  bool ok = false;
  std::string found;  // what was found
  std::string todo;   // for a problem: what to do about it
};

Finding Ok(std::string check, std::string found);
Finding Problem(std::string check, std::string found, std::string todo);

// The findings as lines ("ok       mode: r-x------") or as one JSON document
// ({"ok":…,"helper":…,"checks":[{"check","ok","found","todo"}…]}).
std::string FindingsText(const std::vector<Finding>& findings);
std::string FindingsJson(const std::string& helper, const std::vector<Finding>& findings);

}  // namespace quellor::check

#endif  // QUELLOR_TOOLS_FINDINGS_H_
