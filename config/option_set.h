// OptionSet: a named set of declared options, each bound to storage owned by
// the declaring code, with assignment by name and the command-line parse.
//
// Two kinds of value exist: text (assignment never fails) and boolean
// ("1 t T TRUE true True" / "0 f F FALSE false False"; anything else fails with
// "parse error" and leaves the storage false). An option counts as set once an
// assignment to it succeeded; defaults do not count.
//
//   OptionSet set("prog");
//   std::string file;
//   set.DefineText("config-file", &file, "Read configuration from ...");
//   bool* verbose = set.Bool("verbose", false, "Talk more");
//   if (Error err = set.Parse(args)) ...
//
// The set never prints anything: every failure is returned as an Error.
#ifndef QUELLOR_CONFIG_OPTION_SET_H_
#define QUELLOR_CONFIG_OPTION_SET_H_

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quellor::config {

// The value of one option, bound to its storage.
class Value {
 public:
  virtual ~Value() = default;
  // Assigns from text; may fail.
  virtual Error Set(std::string_view text) = 0;
  // The text form of the current value.
  virtual std::string String() const = 0;
  virtual bool IsBool() const = 0;
};

// The error text of a boolean assignment from a text that is not a boolean.
inline constexpr std::string_view kParseErrorText = "parse error";

// Parses a boolean text; returns false for a text that is not one.
bool ParseBoolText(std::string_view text, bool* out);

struct Option {
  std::string name;
  std::string usage;
  std::unique_ptr<Value> value;
  std::string default_text;  // the value's text form when it was declared
};

class OptionSet {
 public:
  // What the dry run saves and restores: which options count as set and the
  // arguments left by the last command-line parse. Values are not part of it.
  struct State {
    std::set<std::string, std::less<>> set_options;
    std::vector<std::string> args;
  };

  explicit OptionSet(std::string name);
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  const std::string& name() const { return name_; }

  // Declares a text option bound to *storage; its default is *storage now.
  // Each name may be declared once; a second declaration is refused.
  Error DefineText(std::string_view name, std::string* storage, std::string_view usage);
  // Declares a boolean option bound to *storage and sets *storage to the default.
  Error DefineBool(std::string_view name, bool* storage, bool default_value, std::string_view usage);
  // Declares a boolean option whose storage the set owns; returns that
  // storage, or nullptr when the name is already declared.
  bool* Bool(std::string_view name, bool default_value, std::string_view usage);

  // The declared option of that name, or nullptr.
  const Option* Lookup(std::string_view name) const;

  // Assigns text to the named option ("no such flag -<name>" when undeclared;
  // a failed assignment's error unchanged). Success records the option as set.
  Error Set(std::string_view name, std::string_view text);

  // Parses one command line (without the program name). Stops at the first
  // argument that is not an option, after "--", or at the first error.
  Error Parse(const std::vector<std::string>& args);

  // Options that count as set, and all declared options, in byte order of name.
  std::vector<const Option*> SetOptions() const;
  std::vector<const Option*> AllOptions() const;
  bool WasSet(std::string_view name) const;

  // Arguments left after the last command-line parse.
  const std::vector<std::string>& Args() const { return state_.args; }

  State SaveState() const { return state_; }
  void RestoreState(State state) { state_ = std::move(state); }

 private:
  Error Define(std::string_view name, std::unique_ptr<Value> value, std::string_view usage);
  Error RedefinedError(std::string_view name) const;
  // Parses the argument at args[*next] and advances *next past what it
  // consumed; sets *done when parsing ends there.
  Error ParseOne(const std::vector<std::string>& args, std::size_t* next, bool* done);

  std::string name_;
  std::map<std::string, Option, std::less<>> options_;
  std::deque<bool> owned_bools_;  // storage of options declared through Bool()
  State state_;
};

// True when the named option counts as set in the option set.
bool flagWasSet(const OptionSet& set, std::string_view name);

}  // namespace quellor::config

#endif  // QUELLOR_CONFIG_OPTION_SET_H_
