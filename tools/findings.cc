/*
 * Builds findings and writes a list of them, in the order given, as text lines or as one JSON
 * document.
 */
#include "tools/findings.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quellor::check {

Finding Ok(std::string check, std::string found) { return Finding{std::move(check), true, std::move(found), ""}; }
Finding Problem(std::string check, std::string found, std::string todo) {
  return Finding{std::move(check), false, std::move(found), std::move(todo)};
}

std::string FindingsText(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) {
    // Padding to 8 lines up the check names: "ok" gets six blanks, "problem" one, and one more
    // follows either.
    out += fmt::format("{:<8} {}: {}", f.ok ? "ok" : "problem", f.check, f.found);
    if (!f.ok && !f.todo.empty()) out += "; fix: " + f.todo;
    out += '\n';
  }
  return out;
}

std::string FindingsJson(const std::string& helper, const std::vector<Finding>& findings) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  // Stays true for an empty list; one problem turns it false for good.
  bool all_ok = true;
  for (const Finding& f : findings) {
    all_ok = all_ok && f.ok;
    checks.push_back({{"check", f.check}, {"ok", f.ok}, {"found", f.found}, {"todo", f.todo}});
  }
  nlohmann::ordered_json doc = {{"ok", all_ok}, {"helper", helper}, {"checks", checks}};
  // Text that is not valid UTF-8 gets replacement characters; the default handler would throw on
  // it. The -1 keeps the document on one line.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace quellor::check
