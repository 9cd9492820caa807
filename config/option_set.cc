/*
 * Keeps named options whose values write straight into storage reached by pointer, and fills them
 * from a command line or one by one. Define stores each option under its name; Parse calls
 * ParseOne until the options end or an error occurs, and Set assigns a single option by name. Both
 * routes record the name in state_.set_options only after the value has accepted its text, and
 * SetOptions and WasSet answer from that record. Storage passed to DefineText or DefineBool must
 * outlive the use of the set.
 */
#include "config/option_set.h"

#include <fmt/format.h>

#include "core/format.h"

namespace quellor::config {
namespace {

// Whatever text the storage holds when the option is defined becomes its default, since Define
// reads it through String.
class TextValue : public Value {
 public:
  explicit TextValue(std::string* storage) : storage_(storage) {}
  Error Set(std::string_view text) override {
    storage_->assign(text);
    return Error();
  }
  std::string String() const override { return *storage_; }
  bool IsBool() const override { return false; }

 private:
  std::string* storage_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* storage) : storage_(storage) {}
  Error Set(std::string_view text) override {
    bool v = false;
    bool ok = ParseBoolText(text, &v);
    *storage_ = v;  // false after a failed assignment as well
    return ok ? Error() : Error(ErrorCode::kInvalid, std::string(kParseErrorText));
  }
  std::string String() const override { return *storage_ ? "true" : "false"; }
  bool IsBool() const override { return true; }

 private:
  bool* storage_;
};

}  // namespace

// Only these exact spellings count, so "yes" and "tRUE" are refused. The result is written on
// every path, as false on failure, and BoolValue::Set relies on that.
bool ParseBoolText(std::string_view text, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view f : kFalse) {
    if (text == f) {
      *out = false;
      return true;
    }
  }
  *out = false;
  return false;
}

OptionSet::OptionSet(std::string name) : name_(std::move(name)) {}

Error OptionSet::RedefinedError(std::string_view name) const {
  return Error(fmt::format("{} option redefined: {}", name_, name));
}

Error OptionSet::Define(std::string_view name, std::unique_ptr<Value> value, std::string_view usage) {
  if (options_.find(name) != options_.end()) return RedefinedError(name);
  Option opt;
  opt.name.assign(name);
  opt.usage.assign(usage);
  // Read before the value is moved into opt, and before any assignment can change it.
  opt.default_text = value->String();
  opt.value = std::move(value);
  options_.emplace(opt.name, std::move(opt));
  return Error();
}

Error OptionSet::DefineText(std::string_view name, std::string* storage, std::string_view usage) {
  return Define(name, std::make_unique<TextValue>(storage), usage);
}

Error OptionSet::DefineBool(std::string_view name, bool* storage, bool default_value,
                            std::string_view usage) {
  if (options_.find(name) != options_.end()) return RedefinedError(name);  // storage untouched
  *storage = default_value;
  // Comes after the default is stored, because Define takes default_text from the storage.
  return Define(name, std::make_unique<BoolValue>(storage), usage);
}

bool* OptionSet::Bool(std::string_view name, bool default_value, std::string_view usage) {
  // Tested before anything is added, so a duplicate name leaves no unused bool in owned_bools_.
  if (options_.find(name) != options_.end()) return nullptr;
  // BoolValue and the caller keep this address, so the element must not move when more are added.
  bool* storage = &owned_bools_.emplace_back(default_value);
  if (DefineBool(name, storage, default_value, usage)) return nullptr;
  return storage;
}

const Option* OptionSet::Lookup(std::string_view name) const {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

Error OptionSet::Set(std::string_view name, std::string_view text) {
  auto it = options_.find(name);
  // The separate error code lets a caller tell an unknown name from a value that was refused.
  if (it == options_.end()) return Error(ErrorCode::kUnknownOption, fmt::format("no such flag -{}", name));
  if (Error err = it->second.value->Set(text)) return err;
  state_.set_options.insert(it->first);
  return Error();
}

Error OptionSet::Parse(const std::vector<std::string>& args) {
  std::size_t next = 0;
  bool done = false;
  Error err;
  while (!done && !err) err = ParseOne(args, &next, &done);
  // With {"-target", "x", "rest"}, next stops at 2 and "rest" remains. After an error the
  // remaining arguments start wherever ParseOne left next.
  state_.args.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return err;
}

Error OptionSet::ParseOne(const std::vector<std::string>& args, std::size_t* next, bool* done) {
  if (*next >= args.size()) {
    *done = true;
    return Error();
  }
  const std::string& arg = args[*next];
  // An empty argument and a lone "-" also end the options, and they are not consumed.
  if (arg.size() < 2 || arg[0] != '-') {
    *done = true;  // this argument and the rest stay as remaining arguments
    return Error();
  }
  std::string_view body(arg);
  body.remove_prefix(1);
  if (body[0] == '-') {
    body.remove_prefix(1);
    if (body.empty()) {  // "--" ends the options
      ++*next;
      *done = true;
      return Error();
    }
  }
  // Refuses forms such as "---x" and "-=x" before next advances, so the bad argument stays among
  // the remaining ones; the later errors come after it is consumed.
  if (body[0] == '-' || body[0] == '=') return Error(fmt::format("bad flag syntax: {}", arg));
  ++*next;

  std::string_view name = body;
  std::string_view value;
  bool has_value = false;
  // Only the first equals sign splits: "-target=a=b" gives the value "a=b". "-target=" gives an
  // empty value and still counts as having one, so the next argument is not taken.
  if (auto eq = body.find('=', 1); eq != std::string_view::npos) {
    name = body.substr(0, eq);
    value = body.substr(eq + 1);
    has_value = true;
  }
  auto it = options_.find(name);
  if (it == options_.end()) return Error(fmt::format("flag provided but not defined: -{}", name));
  Value& v = *it->second.value;
  if (v.IsBool()) {
    // A boolean does not take the next argument: "-license false" sets true, and "false" then ends
    // the options as a remaining argument.
    if (!has_value) value = "true";
    if (Error err = v.Set(value)) {
      return WithContext(err, fmt::format("invalid boolean value {} for -{}", Quote(value), name));
    }
  } else {
    if (!has_value) {
      if (*next >= args.size()) return Error(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken even if it starts with a dash, so "-target -x" sets the text
      // "-x".
      value = args[*next];
      ++*next;
    }
    if (Error err = v.Set(value)) {
      return WithContext(err, fmt::format("invalid value {} for flag -{}", Quote(value), name));
    }
  }
  state_.set_options.insert(it->first);
  return Error();
}

std::vector<const Option*> OptionSet::SetOptions() const {
  std::vector<const Option*> out;
  // The recorded names are copied from keys of options_, so Lookup finds each of them.
  for (const std::string& name : state_.set_options) out.push_back(Lookup(name));
  return out;
}

std::vector<const Option*> OptionSet::AllOptions() const {
  std::vector<const Option*> out;
  out.reserve(options_.size());
  for (const auto& [name, opt] : options_) out.push_back(&opt);
  return out;
}

// True even when the text given equals the default, which comparing values could not show.
bool OptionSet::WasSet(std::string_view name) const {
  return state_.set_options.find(name) != state_.set_options.end();
}

bool flagWasSet(const OptionSet& set, std::string_view name) { return set.WasSet(name); }

}  // namespace quellor::config
