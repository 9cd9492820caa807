#include "stream/decoder.h"

#include <fmt/format.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

#include "core/format.h"
#include "stream/errors.h"
#include "stream/registry.h"

namespace quellor::stream {
namespace {

constexpr std::uint64_t kMaxLength = std::uint64_t{1} << 33;  // texts, byte strings and messages stay below
constexpr std::uint64_t kMaxNameLength = std::uint64_t{1} << 31;
constexpr std::size_t kMaxRegisteredName = 1024;
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;  // larger message buffers are released

double FloatFromBits(std::uint64_t u) { return std::bit_cast<double>(__builtin_bswap64(u)); }

}  // namespace

// A decoding plan for one local type and one remote id. Record plans are
// shared through the cache (a record may refer to itself); the others belong
// to the plan that uses them.
struct StreamDecoder::Plan {
  Kind kind = Kind::kBool;
  const Type* type = nullptr;  // the local type
  std::string name;            // for the out-of-range text of narrow numbers
  const Plan* elem = nullptr;  // lists and references
  struct Step {
    const Field* field = nullptr;  // the local field, or null to skip
    const Plan* plan = nullptr;
    const SkipPlan* skip = nullptr;
  };
  std::vector<Step> steps;  // records: one per remote field
};

struct StreamDecoder::SkipPlan {
  enum class Op : std::uint8_t { kUint, kComplex, kBytes, kInterface, kArray, kList, kMap, kRecord, kSelfEncoded };
  Op op = Op::kUint;
  std::int64_t len = 0;
  const SkipPlan* elem = nullptr;
  const SkipPlan* key = nullptr;
  std::vector<const SkipPlan*> fields;
  WireType::Kind self_kind = WireType::Kind::kNone;
};

// Plans built by one compilation; they join the caches only when it succeeds.
struct StreamDecoder::Compilation {
  std::vector<std::unique_ptr<Plan>> plans;
  std::vector<std::unique_ptr<SkipPlan>> skip_plans;
  std::map<std::pair<const Type*, TypeId>, const Plan*> records;
  std::unordered_map<TypeId, const SkipPlan*> skips;
};

StreamDecoder::StreamDecoder(Source* source) : source_(source) {}
StreamDecoder::~StreamDecoder() = default;

// ---- Framing -----------------------------------------------------------------

bool StreamDecoder::Fail(Error err) {
  if (!err_) err_ = std::move(err);
  return false;
}

bool StreamDecoder::FailPrefixed(std::string_view text) { return Fail(StreamError(text)); }

bool StreamDecoder::ReadByte(std::uint8_t* b) {
  if (ahead_pos_ == ahead_len_) {
    if (input_done_) return false;
    Result<std::size_t> n = source_->Read(ahead_, sizeof ahead_);
    if (!n.ok() || *n == 0) {
      if (!n.ok()) input_err_ = n.error();
      input_done_ = true;
      return false;
    }
    ahead_pos_ = 0;
    ahead_len_ = *n;
  }
  *b = ahead_[ahead_pos_++];
  return true;
}

bool StreamDecoder::InputEnded() const {
  return input_done_ && ahead_pos_ == ahead_len_ && pos_ >= msg_.size();
}

bool StreamDecoder::nextMessage() {
  if (ReadMessage()) return true;
  msg_.clear();  // nothing of a message that failed stays readable
  pos_ = 0;
  return false;
}

bool StreamDecoder::ReadMessage() {
  if (msg_.capacity() > kKeepCapacity) std::vector<std::uint8_t>().swap(msg_);
  msg_.clear();
  pos_ = 0;
  // Only the clean end, before the first byte of a message, is kEndOfInput: a
  // message that the end of input cuts short is malformed input.
  auto ended = [this](ErrorCode code, const char* text) {
    return input_err_ ? Fail(input_err_) : Fail(Error(code, text));
  };
  std::uint8_t b;
  if (!ReadByte(&b)) return ended(ErrorCode::kEndOfInput, "EOF");
  std::uint64_t count = b;
  if (b > 0x7F) {
    int k = -static_cast<std::int8_t>(b);
    if (k > 8) return FailPrefixed("encoded unsigned integer out of range");
    count = 0;
    for (int i = 0; i < k; ++i) {
      if (!ReadByte(&b)) return ended(ErrorCode::kInvalid, "unexpected EOF");
      count = count << 8 | b;
    }
  }
  if (count >= kMaxLength) return Fail(Error(ErrorCode::kInvalid, "invalid message length"));
  // Grow the buffer as the bytes arrive; never reserve the claimed size.
  std::size_t have = 0;
  while (have < count) {
    if (ahead_pos_ < ahead_len_) {
      std::size_t k = std::min<std::uint64_t>(ahead_len_ - ahead_pos_, count - have);
      msg_.resize(have + k);
      std::memcpy(msg_.data() + have, ahead_ + ahead_pos_, k);
      ahead_pos_ += k;
      have += k;
      continue;
    }
    if (input_done_) return ended(ErrorCode::kInvalid, "unexpected EOF");
    if (count - have < sizeof ahead_) {
      std::uint8_t probe;
      if (!ReadByte(&probe)) return ended(ErrorCode::kInvalid, "unexpected EOF");
      --ahead_pos_;  // refilled: copy from the read-ahead buffer above
      continue;
    }
    // A long stretch: read straight into the message, doubling as it fills.
    std::size_t target = std::min<std::uint64_t>(count, std::max<std::size_t>(have * 2, have + sizeof ahead_));
    msg_.resize(target);
    Result<std::size_t> n = source_->Read(msg_.data() + have, target - have);
    if (!n.ok() || *n == 0) {
      if (!n.ok()) input_err_ = n.error();
      input_done_ = true;
      msg_.resize(have);
      return ended(ErrorCode::kInvalid, "unexpected EOF");
    }
    have += *n;
    msg_.resize(have);
  }
  return true;
}

bool StreamDecoder::readUint(std::uint64_t* v) {
  if (pos_ >= msg_.size()) return Fail(Error(ErrorCode::kInvalid, "EOF"));
  std::uint8_t b = msg_[pos_++];
  if (b <= 0x7F) {
    *v = b;
    return true;
  }
  int k = -static_cast<std::int8_t>(b);
  if (k > 8) return FailPrefixed("encoded unsigned integer out of range");
  if (remaining() < static_cast<std::size_t>(k)) {
    return FailPrefixed(fmt::format("invalid uint data length {}: exceeds input size {}", k, remaining()));
  }
  std::uint64_t x = 0;
  for (int i = 0; i < k; ++i) x = x << 8 | msg_[pos_++];
  *v = x;
  return true;
}

static std::int64_t ToSigned(std::uint64_t u) {
  return (u & 1) ? static_cast<std::int64_t>(~(u >> 1)) : static_cast<std::int64_t>(u >> 1);
}

bool StreamDecoder::readInt(std::int64_t* v) {
  std::uint64_t u;
  if (!readUint(&u)) return false;
  *v = ToSigned(u);
  return true;
}

bool StreamDecoder::readMessageInt(std::int64_t* v) {
  if (pos_ >= msg_.size()) return Fail(Error(ErrorCode::kInvalid, "EOF"));
  std::uint8_t b = msg_[pos_++];
  std::uint64_t u = b;
  if (b > 0x7F) {
    int k = -static_cast<std::int8_t>(b);
    if (k > 8) return FailPrefixed("encoded unsigned integer out of range");
    if (remaining() < static_cast<std::size_t>(k)) return Fail(Error(ErrorCode::kInvalid, "unexpected EOF"));
    u = 0;
    for (int i = 0; i < k; ++i) u = u << 8 | msg_[pos_++];
  }
  *v = ToSigned(u);
  return true;
}

bool StreamDecoder::readLength(std::int64_t* n, bool* usable) {
  std::uint64_t u;
  if (!readUint(&u)) return false;
  *n = static_cast<std::int64_t>(u);
  *usable = u < kMaxLength && u <= remaining();
  return true;
}

// ---- Descriptors -------------------------------------------------------------

bool StreamDecoder::TypeSequence(bool interface_mode, TypeId* id) {
  for (;;) {
    if (remaining() == 0 && !nextMessage()) return false;
    std::int64_t v;
    if (!readMessageInt(&v)) return false;
    auto tid = static_cast<TypeId>(static_cast<std::uint64_t>(v));  // the low 32 bits
    if (tid >= 0) {
      *id = tid;
      return true;
    }
    auto d = static_cast<TypeId>(-static_cast<std::int64_t>(tid));
    if (d < kLastReservedId || received_.count(d)) return FailPrefixed("duplicate type received");
    WireType w;
    if (!ReadTypeDescriptor(&w)) return false;
    received_.emplace(d, std::move(w));
    if (remaining() > 0) {
      if (!interface_mode) return Fail(Error(ErrorCode::kInvalid, "extra data in buffer"));
      if (!readMessageInt(&v)) return false;  // the count of the piece that follows
    }
  }
}

// Reads the fields of one record by the record rules: deltas, field numbers
// below nfields, up to the delta 0 or the end of the message.
template <typename F>
bool StreamDecoder::ReadFields(int nfields, bool ignoring, F&& field) {
  std::int64_t n = -1;
  while (remaining() > 0) {
    std::uint64_t u;
    if (!readUint(&u)) return false;
    auto delta = static_cast<std::int64_t>(u);
    if (delta < 0) {
      return FailPrefixed(ignoring ? "ignore decode: corrupted data: negative delta"
                                   : "decode: corrupted data: negative delta");
    }
    if (delta == 0) break;
    if (delta > nfields - 1 - n) return FailPrefixed("bad data: field numbers out of bounds");
    n += delta;
    if (!field(static_cast<int>(n))) return false;
  }
  return true;
}

bool StreamDecoder::ReadText(std::string* s) {
  std::int64_t n;
  bool usable;
  if (!readLength(&n, &usable)) return false;
  if (!usable) return FailPrefixed(fmt::format("bad string slice length: {}", n));
  s->assign(reinterpret_cast<const char*>(msg_.data()) + pos_, static_cast<std::size_t>(n));
  skip(static_cast<std::size_t>(n));
  return true;
}

bool StreamDecoder::ReadId(const char* field, TypeId* id) {
  std::int64_t v;
  if (!readInt(&v)) return false;
  if (v < std::numeric_limits<TypeId>::min() || v > std::numeric_limits<TypeId>::max()) {
    return Fail(OutOfRangeError(field));
  }
  *id = static_cast<TypeId>(v);
  return true;
}

bool StreamDecoder::ReadCommonPart(WireType* w) {
  return ReadFields(2, false, [&](int f) { return f == 0 ? ReadText(&w->name) : ReadId("Id", &w->id); });
}

bool StreamDecoder::ReadTypeDescriptor(WireType* out) {
  return ReadFields(7, false, [&](int kind) {
    WireType w;
    w.kind = static_cast<WireType::Kind>(kind);
    bool ok;
    switch (w.kind) {
      case WireType::Kind::kArray:
        ok = ReadFields(3, false, [&](int f) {
          if (f == 0) return ReadCommonPart(&w);
          if (f == 1) return ReadId("Elem", &w.elem);
          return readInt(&w.len);
        });
        break;
      case WireType::Kind::kList:
        ok = ReadFields(2, false, [&](int f) { return f == 0 ? ReadCommonPart(&w) : ReadId("Elem", &w.elem); });
        break;
      case WireType::Kind::kRecord:
        ok = ReadFields(2, false, [&](int f) {
          if (f == 0) return ReadCommonPart(&w);
          std::uint64_t count;
          if (!readUint(&count)) return false;
          for (std::uint64_t i = 0; i < count; ++i) {
            if (count - i > remaining()) {  // each entry takes at least one byte
              return FailPrefixed(
                  fmt::format("decoding array or slice: length exceeds input size ({} elements)", count));
            }
            WireField& entry = w.fields.emplace_back();
            if (!ReadFields(2, false, [&](int g) { return g == 0 ? ReadText(&entry.name) : ReadId("Id", &entry.id); })) {
              return false;
            }
          }
          return true;
        });
        break;
      case WireType::Kind::kMap:
        ok = ReadFields(3, false, [&](int f) {
          if (f == 0) return ReadCommonPart(&w);
          return f == 1 ? ReadId("Key", &w.key) : ReadId("Elem", &w.elem);
        });
        break;
      default:
        ok = ReadFields(1, false, [&](int) { return ReadCommonPart(&w); });
        break;
    }
    if (ok && out->kind == WireType::Kind::kNone) *out = std::move(w);  // the first kind present counts
    return ok;
  });
}

const WireType* StreamDecoder::WireFor(TypeId id) const {
  if (const WireType* w = FixedWireType(id)) return w;
  auto it = received_.find(id);
  return it == received_.end() ? nullptr : &it->second;
}

const WireType* StreamDecoder::Received(TypeId id) const {
  auto it = received_.find(id);
  return it == received_.end() ? nullptr : &it->second;
}

std::string StreamDecoder::RemoteName(TypeId id) const {
  std::string s;
  if (TableDescription(id, &s)) return s;
  auto it = received_.find(id);
  if (it != received_.end() && it->second.kind != WireType::Kind::kNone) return it->second.name;
  return "unknown type";
}

std::string StreamDecoder::TableText(TypeId id) const {
  std::string s;
  return TableDescription(id, &s) ? s : std::string(kNilText);
}

// ---- Plans -------------------------------------------------------------------

bool StreamDecoder::Compatible(const Type& t, TypeId r) const {
  switch (t.kind) {
    case Kind::kBool: return r == kBoolId;
    case Kind::kInt: return r == kIntId;
    case Kind::kUint: return r == kUintId;
    case Kind::kFloat: return r == kFloatId;
    case Kind::kComplex: return r == kComplexId;
    case Kind::kString: return r == kStringId;
    case Kind::kBytes: return r == kBytesId;
    case Kind::kInterface: return r == kInterfaceId;
    case Kind::kRecord: return true;
    case Kind::kReference: return Compatible(*t.elem, r);
    case Kind::kList: {
      const WireType* w = WireFor(r);
      return w != nullptr && w->kind == WireType::Kind::kList && Compatible(*t.elem, w->elem);
    }
  }
  return false;
}

const StreamDecoder::Plan* StreamDecoder::GetPlan(const Type& t, TypeId r, bool reference) {
  if (auto it = plan_cache_.find({&t, r}); it != plan_cache_.end()) return it->second;
  const Type* base = &t;
  while (base->kind == Kind::kReference) base = base->elem;
  if (base->kind != Kind::kRecord && !Compatible(t, r)) {
    std::string local_text = reference ? "*" + t.name : t.name;
    if (base->kind == Kind::kInterface && r != kInterfaceId) {
      FailPrefixed(fmt::format(
          "local interface type {} can only be decoded from remote interface type; received concrete type {}",
          local_text, RemoteName(r)));
    } else {
      FailPrefixed(fmt::format("decoding into local type {}, received remote type {}", local_text, RemoteName(r)));
    }
    return nullptr;
  }
  Compilation c;
  const Plan* plan = Compile(&c, t, r, t.name, 0);
  if (plan == nullptr) return nullptr;
  for (auto& p : c.plans) plans_.push_back(std::move(p));
  for (auto& s : c.skip_plans) skip_plans_.push_back(std::move(s));
  plan_cache_.insert(c.records.begin(), c.records.end());
  skip_cache_.insert(c.skips.begin(), c.skips.end());
  plan_cache_[{&t, r}] = plan;
  return plan;
}

const StreamDecoder::Plan* StreamDecoder::Compile(Compilation* c, const Type& t, TypeId r, std::string_view name,
                                                  int depth) {
  if (depth > kMaxDepth) {
    FailPrefixed(fmt::format("types nested deeper than {} levels", kMaxDepth));
    return nullptr;
  }
  if (t.kind == Kind::kRecord) return CompileRecord(c, t, r, depth);
  auto plan = std::make_unique<Plan>();
  plan->kind = t.kind;
  plan->type = &t;
  if (t.kind == Kind::kList) {
    plan->elem = Compile(c, *t.elem, WireFor(r)->elem, name, depth + 1);
    if (plan->elem == nullptr) return nullptr;
  } else if (t.kind == Kind::kReference) {
    plan->elem = Compile(c, *t.elem, r, name, depth + 1);
    if (plan->elem == nullptr) return nullptr;
  } else {
    plan->name = name;  // for the out-of-range text of narrow numbers
  }
  c->plans.push_back(std::move(plan));
  return c->plans.back().get();
}

const StreamDecoder::Plan* StreamDecoder::CompileRecord(Compilation* c, const Type& t, TypeId r, int depth) {
  std::pair<const Type*, TypeId> key{&t, r};
  if (auto it = plan_cache_.find(key); it != plan_cache_.end()) return it->second;
  if (auto it = c->records.find(key); it != c->records.end()) return it->second;  // refers to itself
  const WireType* w = WireFor(r);
  if (w == nullptr && r > 15) {
    FailPrefixed("unknown type id or corrupted data");
    return nullptr;
  }
  if (w == nullptr || w->kind != WireType::Kind::kRecord) {
    FailPrefixed(fmt::format("type mismatch in decoder: want struct type {}; got non-struct", t.name));
    return nullptr;
  }
  auto owned = std::make_unique<Plan>();
  Plan* plan = owned.get();
  plan->kind = Kind::kRecord;
  plan->type = &t;
  c->plans.push_back(std::move(owned));
  c->records[key] = plan;
  plan->steps.resize(w->fields.size());
  bool matched = false;
  for (std::size_t i = 0; i < w->fields.size(); ++i) {
    const WireField& rf = w->fields[i];
    if (rf.name.empty()) {
      FailPrefixed(fmt::format("empty name for remote field of type {}", w->name));
      return nullptr;
    }
    const Field* local = nullptr;
    for (const Field& f : t.fields) {
      if (f.name == rf.name && f.sent()) local = &f;
    }
    Plan::Step& step = plan->steps[i];
    if (local != nullptr) {
      const Type& ft = local->type();
      if (!Compatible(ft, rf.id)) {
        FailPrefixed(fmt::format("wrong type ({}) for received field {}.{}", ft.name, w->name, rf.name));
        return nullptr;
      }
      step.field = local;
      step.plan = Compile(c, ft, rf.id, rf.name, depth + 1);
      if (step.plan == nullptr) return nullptr;
      matched = true;
    } else {
      step.skip = CompileSkip(c, rf.id, depth + 1);
      if (step.skip == nullptr) return nullptr;
    }
  }
  if (!matched && !t.fields.empty() && !w->fields.empty()) {
    FailPrefixed(fmt::format("type mismatch: no fields matched compiling decoder for {}", t.short_name));
    return nullptr;
  }
  return plan;
}

const StreamDecoder::SkipPlan* StreamDecoder::CompileSkip(Compilation* c, TypeId r, int depth) {
  auto Builtin = [](SkipPlan::Op op) {
    SkipPlan plan;
    plan.op = op;
    return plan;
  };
  static const SkipPlan kUint = Builtin(SkipPlan::Op::kUint);
  static const SkipPlan kComplex = Builtin(SkipPlan::Op::kComplex);
  static const SkipPlan kBytes = Builtin(SkipPlan::Op::kBytes);
  static const SkipPlan kInterface = Builtin(SkipPlan::Op::kInterface);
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
  if (depth > kMaxDepth) {
    FailPrefixed(fmt::format("types nested deeper than {} levels", kMaxDepth));
    return nullptr;
  }
  const WireType* w = WireFor(r);
  if (w == nullptr) {
    FailPrefixed(fmt::format("bad data: undefined type {}", TableText(r)));
    return nullptr;
  }
  if (w->kind == WireType::Kind::kNone) {
    FailPrefixed(fmt::format("bad data: ignore can't handle type {}", TableText(r)));
    return nullptr;
  }
  auto owned = std::make_unique<SkipPlan>();
  SkipPlan* plan = owned.get();
  c->skip_plans.push_back(std::move(owned));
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
    default:
      plan->op = SkipPlan::Op::kSelfEncoded;
      plan->self_kind = w->kind;
      return plan;
  }
}

// ---- Values ------------------------------------------------------------------

Error StreamDecoder::Decode(const Type& t, void* slot) {
  std::lock_guard<std::mutex> lock(mu_);
  pos_ = msg_.size();  // whatever is left of the last message is dropped
  err_ = Error();
  depth_ = 0;
  TypeId r;
  if (!TypeSequence(false, &r)) return std::move(err_);
  if (t.kind == Kind::kInterface) {
    // Decoded into a fresh slot of its own, then moved in.
    if (GetPlan(t, r, true) == nullptr) return std::move(err_);
    std::uint64_t delta;
    if (!readUint(&delta)) return std::move(err_);
    if (delta != 0) {
      FailPrefixed("decode: corrupted data: non-zero delta for singleton");
      return std::move(err_);
    }
    Interface fresh;
    if (!DecodeInterface(t, &fresh)) return std::move(err_);
    *t.as_interface(slot) = std::move(fresh);
    return Error();
  }
  Interface holder;  // the fresh value; small ones live inline
  void* fresh = holder.Emplace(t);
  if (!DecodeFresh(t, fresh, r, true)) return std::move(err_);
  t.move_assign(slot, fresh);
  return Error();
}

bool StreamDecoder::DecodeFresh(const Type& t, void* fresh, TypeId r, bool reference) {
  const Plan* plan = GetPlan(t, r, reference);
  if (plan == nullptr) return false;
  const Plan* base = plan;
  void* p = fresh;
  while (base->kind == Kind::kReference) {
    p = base->type->deref(p, true);
    base = base->elem;
  }
  if (base->kind == Kind::kRecord) return DecodeRecord(*base, p);
  std::uint64_t delta;
  if (!readUint(&delta)) return false;
  if (delta != 0) return FailPrefixed("decode: corrupted data: non-zero delta for singleton");
  return DecodeValue(*base, p);
}

bool StreamDecoder::Enter() {
  if (++depth_ > kMaxDepth) return FailPrefixed(fmt::format("values nested deeper than {} levels", kMaxDepth));
  return true;
}

bool StreamDecoder::DecodeValue(const Plan& plan, void* p) {
  const Type& t = *plan.type;
  switch (plan.kind) {
    case Kind::kBool: {
      std::uint64_t u;
      if (!readUint(&u)) return false;
      *static_cast<bool*>(p) = u != 0;
      return true;
    }
    case Kind::kInt: {
      std::int64_t v;
      if (!readInt(&v)) return false;
      switch (t.bits) {
        case 8:
          if (v < INT8_MIN || v > INT8_MAX) return Fail(OutOfRangeError(plan.name));
          *static_cast<std::int8_t*>(p) = static_cast<std::int8_t>(v);
          return true;
        case 16:
          if (v < INT16_MIN || v > INT16_MAX) return Fail(OutOfRangeError(plan.name));
          *static_cast<std::int16_t*>(p) = static_cast<std::int16_t>(v);
          return true;
        case 32:
          if (v < INT32_MIN || v > INT32_MAX) return Fail(OutOfRangeError(plan.name));
          *static_cast<std::int32_t*>(p) = static_cast<std::int32_t>(v);
          return true;
        default:
          *static_cast<std::int64_t*>(p) = v;
          return true;
      }
    }
    case Kind::kUint: {
      std::uint64_t v;
      if (!readUint(&v)) return false;
      switch (t.bits) {
        case 8:
          if (v > UINT8_MAX) return Fail(OutOfRangeError(plan.name));
          *static_cast<std::uint8_t*>(p) = static_cast<std::uint8_t>(v);
          return true;
        case 16:
          if (v > UINT16_MAX) return Fail(OutOfRangeError(plan.name));
          *static_cast<std::uint16_t*>(p) = static_cast<std::uint16_t>(v);
          return true;
        case 32:
          if (v > UINT32_MAX) return Fail(OutOfRangeError(plan.name));
          *static_cast<std::uint32_t*>(p) = static_cast<std::uint32_t>(v);
          return true;
        default:
          *static_cast<std::uint64_t*>(p) = v;
          return true;
      }
    }
    case Kind::kFloat:
    case Kind::kComplex: {
      int parts = plan.kind == Kind::kComplex ? 2 : 1;
      double v[2] = {0, 0};
      for (int i = 0; i < parts; ++i) {
        std::uint64_t u;
        if (!readUint(&u)) return false;
        v[i] = FloatFromBits(u);
      }
      bool narrow = plan.kind == Kind::kFloat ? t.bits == 32 : t.bits == 64;
      if (narrow) {
        for (double x : v) {
          if (std::isfinite(x) && std::fabs(x) > FLT_MAX) return Fail(OutOfRangeError(plan.name));
        }
      }
      if (plan.kind == Kind::kFloat) {
        if (narrow) {
          *static_cast<float*>(p) = static_cast<float>(v[0]);
        } else {
          *static_cast<double*>(p) = v[0];
        }
      } else if (narrow) {
        *static_cast<std::complex<float>*>(p) = {static_cast<float>(v[0]), static_cast<float>(v[1])};
      } else {
        *static_cast<std::complex<double>*>(p) = {v[0], v[1]};
      }
      return true;
    }
    case Kind::kString:
    case Kind::kBytes: {
      std::int64_t n;
      bool usable;
      if (!readLength(&n, &usable)) return false;
      if (!usable) return FailPrefixed(fmt::format("bad {} slice length: {}", t.name, n));
      const auto* data = msg_.data() + pos_;
      if (plan.kind == Kind::kString) {
        static_cast<std::string*>(p)->assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      } else {
        static_cast<std::vector<std::uint8_t>*>(p)->assign(data, data + n);
      }
      skip(static_cast<std::size_t>(n));
      return true;
    }
    case Kind::kList:
      return DecodeList(plan, p);
    case Kind::kRecord:
      return DecodeRecord(plan, p);
    case Kind::kReference:
      return DecodeValue(*plan.elem, t.deref(p, true));
    case Kind::kInterface: {
      if (!Enter()) return false;
      Interface fresh;
      bool ok = DecodeInterface(t, &fresh);
      if (ok) *t.as_interface(p) = std::move(fresh);
      Leave();
      return ok;
    }
  }
  return false;
}

bool StreamDecoder::DecodeList(const Plan& plan, void* p) {
  const Type& t = *plan.type;
  std::uint64_t count;
  if (!readUint(&count)) return false;
  if (!Enter()) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Each element takes at least one byte: a count beyond the message fails
    // here, before the list grows past what the message can hold.
    if (count - i > remaining()) {
      Leave();
      return FailPrefixed(fmt::format("decoding array or slice: length exceeds input size ({} elements)", count));
    }
    t.list_resize(p, i + 1);
    if (!DecodeValue(*plan.elem, t.list_at(p, i))) {
      Leave();
      return false;
    }
  }
  Leave();
  return true;
}

bool StreamDecoder::DecodeRecord(const Plan& plan, void* p) {
  if (!Enter()) return false;
  bool ok = ReadFields(static_cast<int>(plan.steps.size()), false, [&](int n) {
    const Plan::Step& step = plan.steps[n];
    if (step.plan != nullptr) return DecodeValue(*step.plan, step.field->get(p));
    return Skip(*step.skip);
  });
  Leave();
  return ok;
}

bool StreamDecoder::DecodeInterface(const Type& iface, Interface* out) {
  std::uint64_t n;
  if (!readUint(&n)) return false;
  if (n > kMaxNameLength) return FailPrefixed(fmt::format("invalid type name length {}", n));
  if (n > remaining()) return FailPrefixed(fmt::format("invalid type name length {}: exceeds input size", n));
  if (n == 0) {
    out->Reset();
    return true;
  }
  std::string_view name(reinterpret_cast<const char*>(msg_.data()) + pos_, n);
  skip(n);
  if (n > kMaxRegisteredName) {
    return FailPrefixed(fmt::format("name too long ({} bytes): {}...", n, QuotePrefix(name, 20)));
  }
  const Type* concrete = LookupName(name);
  if (concrete == nullptr) return FailPrefixed(fmt::format("name not registered for interface: {}", Quote(name)));
  TypeId c;
  if (!TypeSequence(true, &c)) return false;  // may move on to the next message
  std::uint64_t count;
  if (!readUint(&count)) return false;  // the value's byte count; not relied on
  Interface fresh;
  void* value = fresh.Emplace(*concrete);
  if (!DecodeFresh(*concrete, value, c, false)) return false;
  if (!iface.accepts(*concrete)) {
    return FailPrefixed(fmt::format("{} is not assignable to type {}", concrete->name, iface.name));
  }
  *out = std::move(fresh);
  return true;
}

bool StreamDecoder::SkipElements(const SkipPlan& elem, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (count - i > remaining()) {  // each element takes at least one byte
      return FailPrefixed(fmt::format("decoding array or slice: length exceeds input size ({} elements)", count));
    }
    if (!Skip(elem)) return false;
  }
  return true;
}

bool StreamDecoder::Skip(const SkipPlan& plan) {
  std::uint64_t u;
  std::int64_t n;
  bool usable;
  switch (plan.op) {
    case SkipPlan::Op::kUint:
      return readUint(&u);
    case SkipPlan::Op::kComplex:
      return readUint(&u) && readUint(&u);
    case SkipPlan::Op::kBytes:
      if (!readLength(&n, &usable)) return false;
      if (!usable) return FailPrefixed("slice length too large");
      skip(static_cast<std::size_t>(n));
      return true;
    case SkipPlan::Op::kInterface: {
      if (!readLength(&n, &usable)) return false;
      if (!usable) return FailPrefixed("bad interface encoding: name too large for buffer");
      if (n == 0) return true;  // the absent value: nothing follows its name length
      skip(static_cast<std::size_t>(n));
      TypeId id;
      if (!TypeSequence(true, &id)) return false;
      if (!readLength(&n, &usable)) return false;
      if (!usable) return FailPrefixed("bad interface encoding: data length too large for buffer");
      skip(static_cast<std::size_t>(n));
      return true;
    }
    case SkipPlan::Op::kSelfEncoded: {
      if (!readLength(&n, &usable)) return false;
      if (!usable) {
        const char* method = plan.self_kind == WireType::Kind::kSelfEncoded     ? "EncodeSelf"
                             : plan.self_kind == WireType::Kind::kByteMarshalled ? "MarshalBytes"
                                                                                 : "MarshalText";
        return FailPrefixed(fmt::format("{} data length too large for buffer", method));
      }
      skip(static_cast<std::size_t>(n));
      return true;
    }
    default:
      break;
  }
  // Composite values.
  if (!Enter()) return false;
  bool ok = false;
  switch (plan.op) {
    case SkipPlan::Op::kArray:
      if (!readUint(&u)) break;
      if (static_cast<std::int64_t>(u) != plan.len) {
        FailPrefixed("length mismatch in ignoreArray");
        break;
      }
      ok = SkipElements(*plan.elem, u);
      break;
    case SkipPlan::Op::kList:
      ok = readUint(&u) && SkipElements(*plan.elem, u);
      break;
    case SkipPlan::Op::kMap:
      if (!readUint(&u)) break;
      ok = true;
      for (std::uint64_t i = 0; i < u && ok; ++i) {
        // Each entry takes at least one byte.
        if (u - i > remaining()) {
          ok = FailPrefixed(fmt::format("decoding map: length exceeds input size ({} entries)", u));
          break;
        }
        ok = Skip(*plan.key) && Skip(*plan.elem);
      }
      break;
    case SkipPlan::Op::kRecord:
      ok = ReadFields(static_cast<int>(plan.fields.size()), true, [&](int f) { return Skip(*plan.fields[f]); });
      break;
    default:
      break;
  }
  Leave();
  return ok;
}

}  // namespace quellor::stream
