/*
 * Turns a local type and a remote type id into linked plans for reading or skipping a value. Get
 * answers from the cache, or checks the pair with Compatible and runs Compile, which hands records
 * to CompileRecord; remote fields without a local match go on to CompileSkip. All of them build
 * into one Compilation, and Get moves its plans into the cache only when the whole tree has
 * succeeded. Pointers between plans survive that move because each plan is allocated on its own.
 */
#include "stream/plan.h"

#include <fmt/format.h>

#include "core/format.h"
#include "stream/errors.h"

namespace quellor::stream {
namespace {

// How the skip texts name a remote type: the process-wide table's
// description, or "<nil>".
std::string TableText(TypeId id) {
  std::string s;
  return TableDescription(id, &s) ? s : std::string(kNilText);
}

std::string NestedTooDeep() { return fmt::format("types nested deeper than {} levels", kMaxDepth); }

}  // namespace

// Plans built by one compilation, and its error; they join the caches only
// when it succeeds.
struct PlanCache::Compilation {
  // These own the plans until Get moves them out. After a failure they are freed with the
  // Compilation, half-built records included.
  std::vector<std::unique_ptr<Plan>> plans;
  std::vector<std::unique_ptr<SkipPlan>> skip_plans;
  std::map<std::pair<const Type*, TypeId>, const Plan*> records;
  std::unordered_map<TypeId, const SkipPlan*> skips;
  Error err;

  // Keeps the first failure; null for the plan that failed.
  std::nullptr_t Fail(std::string_view text);
};

// std::nullptr_t converts to both plan pointer types, so the compile methods can return the result
// directly.
std::nullptr_t PlanCache::Compilation::Fail(std::string_view text) {
  if (!err) err = StreamError(text);
  return nullptr;
}

PlanCache::PlanCache(const ReceivedTypes* received) : received_(received) {}
PlanCache::~PlanCache() = default;

bool PlanCache::Compatible(const Type& t, TypeId r) const {
  switch (t.kind) {
    case Kind::kBool: return r == kBoolId;
    case Kind::kInt: return r == kIntId;
    case Kind::kUint: return r == kUintId;
    case Kind::kFloat: return r == kFloatId;
    case Kind::kComplex: return r == kComplexId;
    case Kind::kString: return r == kStringId;
    case Kind::kBytes: return r == kBytesId;
    case Kind::kInterface: return r == kInterfaceId;
    // Fields are left to CompileRecord, which has its own error texts. Stopping here also keeps a
    // record that contains itself from recursing without end.
    case Kind::kRecord: return true;
    case Kind::kReference: return Compatible(*t.elem, r);
    case Kind::kList: {
      const WireType* w = received_->Find(r);
      return w != nullptr && w->kind == WireType::Kind::kList && Compatible(*t.elem, w->elem);
    }
  }
  return false;
}

Result<const Plan*> PlanCache::Get(const Type& t, TypeId r, bool reference) {
  // reference is not part of the key: it changes only the mismatch text below, and that error is
  // not cached.
  if (auto it = plan_cache_.find({&t, r}); it != plan_cache_.end()) return it->second;
  const Type* base = &t;
  while (base->kind == Kind::kReference) base = base->elem;
  if (base->kind != Kind::kRecord && !Compatible(t, r)) {
    std::string local_text = reference ? "*" + t.name : t.name;
    if (base->kind == Kind::kInterface && r != kInterfaceId) {
      return StreamError(fmt::format(
          "local interface type {} can only be decoded from remote interface type; received concrete type {}",
          local_text, received_->RemoteName(r)));
    }
    return StreamError(
        fmt::format("decoding into local type {}, received remote type {}", local_text, received_->RemoteName(r)));
  }
  // Only received ids can take long to fail, and there are at most
  // kMaxReceivedTypes of them: the failures kept stay bounded.
  const bool received = received_->Received(r) != nullptr;
  // Both sizes are taken before compiling. Should the table grow meanwhile, the older size is
  // stored with the failure, and the next Get compiles again.
  const std::size_t received_count = received_->size();
  const std::size_t table_size = TableSize();
  if (received) {
    auto it = failures_.find({&t, r});
    if (it != failures_.end() && it->second.received == received_count && it->second.table == table_size) {
      return it->second.err;
    }
  }
  Compilation c;
  const Plan* plan = Compile(&c, t, r, t.name, 0);
  if (plan == nullptr) {
    // This copies the error, so it has to come before the move in the return.
    if (received) failures_[{&t, r}] = Failure{c.err, received_count, table_size};
    return std::move(c.err);
  }
  if (received) failures_.erase({&t, r});
  for (auto& p : c.plans) plans_.push_back(std::move(p));
  for (auto& s : c.skip_plans) skip_plans_.push_back(std::move(s));
  plan_cache_.insert(c.records.begin(), c.records.end());
  skip_cache_.insert(c.skips.begin(), c.skips.end());
  // For a record this repeats the entry just inserted. For other types only this outermost pair is
  // cached, and the inner plans are reached through elem.
  plan_cache_[{&t, r}] = plan;
  return plan;
}

// The pair must have passed Compatible unless t is a record or a reference to one. depth starts at
// 0, so 101 is the first level refused. name is handed down unchanged, so a number inside a list
// field is reported under the field's name.
const Plan* PlanCache::Compile(Compilation* c, const Type& t, TypeId r, std::string_view name, int depth) {
  if (depth > kMaxDepth) return c->Fail(NestedTooDeep());
  if (t.kind == Kind::kRecord) return CompileRecord(c, t, r, depth);
  auto plan = std::make_unique<Plan>();
  plan->kind = t.kind;
  plan->type = &t;
  if (t.kind == Kind::kList) {
    // Find is used without a null test because Compatible has already found a list here, in Get or
    // in CompileRecord, and has checked its elements as well.
    plan->elem = Compile(c, *t.elem, received_->Find(r)->elem, name, depth + 1);
    if (plan->elem == nullptr) return nullptr;
  } else if (t.kind == Kind::kReference) {
    // A reference is read as the value it refers to, so r stays the same, but it still uses up a
    // level.
    plan->elem = Compile(c, *t.elem, r, name, depth + 1);
    if (plan->elem == nullptr) return nullptr;
  } else {
    plan->name = name;  // for the out-of-range text of narrow numbers
  }
  c->plans.push_back(std::move(plan));
  return c->plans.back().get();
}

const Plan* PlanCache::CompileRecord(Compilation* c, const Type& t, TypeId r, int depth) {
  std::pair<const Type*, TypeId> key{&t, r};
  if (auto it = plan_cache_.find(key); it != plan_cache_.end()) return it->second;
  if (auto it = c->records.find(key); it != c->records.end()) return it->second;  // refers to itself
  const WireType* w = received_->Find(r);
  if (w == nullptr && r > 15) return c->Fail("unknown type id or corrupted data");
  // An id of 15 or less without a descriptor ends up here too and is reported as a non-struct.
  if (w == nullptr || w->kind != WireType::Kind::kRecord) {
    return c->Fail(fmt::format("type mismatch in decoder: want struct type {}; got non-struct", t.name));
  }
  auto owned = std::make_unique<Plan>();
  Plan* plan = owned.get();
  plan->kind = Kind::kRecord;
  plan->type = &t;
  c->plans.push_back(std::move(owned));
  // Entered before the fields are compiled, so that a field of this same pair finds the plan
  // instead of recursing.
  c->records[key] = plan;
  // Sized once, since the reference to a step is held across the recursive calls below.
  plan->steps.resize(w->fields.size());
  bool matched = false;
  for (std::size_t i = 0; i < w->fields.size(); ++i) {
    const WireField& rf = w->fields[i];
    if (rf.name.empty()) return c->Fail(fmt::format("empty name for remote field of type {}", w->name));
    const Field* local = nullptr;
    for (const Field& f : t.fields) {
      // A local field that is not sent counts as absent, so a remote field of that name is
      // skipped.
      if (f.name == rf.name && f.sent()) local = &f;
    }
    Plan::Step& step = plan->steps[i];
    if (local != nullptr) {
      const Type& ft = local->type();
      // Checked first so that the error can name the field, and because Compile relies on it.
      if (!Compatible(ft, rf.id)) {
        return c->Fail(fmt::format("wrong type ({}) for received field {}.{}", ft.name, w->name, rf.name));
      }
      step.field = local;
      step.plan = Compile(c, ft, rf.id, rf.name, depth + 1);
      if (step.plan == nullptr) return nullptr;
      matched = true;
    } else {
      // The bytes of an unmatched field must still be read past, so a type that cannot be skipped
      // fails the whole record.
      step.skip = CompileSkip(c, rf.id, depth + 1);
      if (step.skip == nullptr) return nullptr;
    }
  }
  // Remote fields A and B against a local C fail, while a local A and C pass on A alone. If either
  // side has no fields, no match is demanded.
  if (!matched && !t.fields.empty() && !w->fields.empty()) {
    return c->Fail(fmt::format("type mismatch: no fields matched compiling decoder for {}", t.short_name));
  }
  return plan;
}

const SkipPlan* PlanCache::CompileSkip(Compilation* c, TypeId r, int depth) {
  auto builtin = [](SkipPlan::Op op) {
    SkipPlan plan;
    plan.op = op;
    return plan;
  };
  // These static plans are shared by every cache and never enter skip_plans_.
  static const SkipPlan kUint = builtin(SkipPlan::Op::kUint);
  static const SkipPlan kComplex = builtin(SkipPlan::Op::kComplex);
  static const SkipPlan kBytes = builtin(SkipPlan::Op::kBytes);
  static const SkipPlan kInterface = builtin(SkipPlan::Op::kInterface);
  // Skipping needs the layout and not the meaning, so four number types share one plan, and
  // strings and byte strings another.
  switch (r) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId: return &kUint;
    case kComplexId: return &kComplex;
    case kBytesId:
    case kStringId: return &kBytes;
    case kInterfaceId: return &kInterface;
    default: break;
  }
  if (auto it = skip_cache_.find(r); it != skip_cache_.end()) return it->second;
  if (auto it = c->skips.find(r); it != c->skips.end()) return it->second;  // refers to itself
  if (depth > kMaxDepth) return c->Fail(NestedTooDeep());
  const WireType* w = received_->Find(r);
  if (w == nullptr) return c->Fail(fmt::format("bad data: undefined type {}", TableText(r)));
  if (w->kind == WireType::Kind::kNone) {
    return c->Fail(fmt::format("bad data: ignore can't handle type {}", TableText(r)));
  }
  auto owned = std::make_unique<SkipPlan>();
  SkipPlan* plan = owned.get();
  c->skip_plans.push_back(std::move(owned));
  // Entered while still incomplete, so a type that contains itself gets this pointer; the switch
  // below fills the plan in.
  c->skips[r] = plan;
  switch (w->kind) {
    case WireType::Kind::kArray:
      plan->op = SkipPlan::Op::kArray;
      plan->len = w->len;
      plan->elem = CompileSkip(c, w->elem, depth + 1);
      return plan->elem ? plan : nullptr;
    case WireType::Kind::kList:
      plan->op = SkipPlan::Op::kList;
      plan->elem = CompileSkip(c, w->elem, depth + 1);
      return plan->elem ? plan : nullptr;
    case WireType::Kind::kMap:
      plan->op = SkipPlan::Op::kMap;
      plan->key = CompileSkip(c, w->key, depth + 1);
      if (plan->key == nullptr) return nullptr;
      plan->elem = CompileSkip(c, w->elem, depth + 1);
      return plan->elem ? plan : nullptr;
    case WireType::Kind::kRecord:
      plan->op = SkipPlan::Op::kRecord;
      for (const WireField& f : w->fields) {
        const SkipPlan* fp = CompileSkip(c, f.id, depth + 1);
        if (fp == nullptr) return nullptr;
        plan->fields.push_back(fp);
      }
      return plan;
    // kNone was refused above, so the kinds left here are the self-encoded ones, and self_kind
    // keeps which one it was.
    default:
      plan->op = SkipPlan::Op::kSelfEncoded;
      plan->self_kind = w->kind;
      return plan;
  }
}

}  // namespace quellor::stream
