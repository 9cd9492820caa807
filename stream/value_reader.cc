/*
 * Walks a compiled plan and the message bytes side by side. DecodeFresh obtains a plan, follows
 * references to the storage behind them and goes on to DecodeRecord or, after a zero delta, to
 * DecodeValue, which calls back into lists, records and interfaces. Remote fields without a local
 * place go through Skip, which must consume exactly the bytes of the value, or the next field
 * would start in the wrong place. These methods share one message and one nesting depth.
 * StartOperation has to run before each operation, because a failed Enter leaves the depth raised.
 */
#include "stream/value_reader.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "core/format.h"
#include "stream/fields.h"
#include "stream/numbers.h"
#include "stream/registry.h"

namespace quellor::stream {
namespace {

// A length of exactly 2^31 still passes this limit; 2^31 + 1 is refused before it is compared with
// the message size.
constexpr std::uint64_t kMaxNameLength = std::uint64_t{1} << 31;
constexpr std::size_t kMaxRegisteredName = 1024;

// The text for an unusable length of a self-encoded value: it names the
// encoding method.
std::string_view SelfEncodedUnusable(WireType::Kind kind) {
  switch (kind) {
    case WireType::Kind::kSelfEncoded: return "EncodeSelf data length too large for buffer";
    case WireType::Kind::kByteMarshalled: return "MarshalBytes data length too large for buffer";
    default: return "MarshalText data length too large for buffer";
  }
}

}  // namespace

// A failed lookup is recorded as the reader's error here, so callers only test for null and return
// false.
const Plan* ValueReader::GetPlan(const Type& t, TypeId r, bool reference) {
  Result<const Plan*> plan = plans_->Get(t, r, reference);
  if (!plan.ok()) {
    in_->Fail(plan.error());
    return nullptr;
  }
  return *plan;
}

// A value that is not a record has a zero in front of it, in the place where a record has its
// first field delta. The int -3, for example, arrives as 0 and then -3.
bool ValueReader::ReadSingletonDelta() {
  std::uint64_t delta;
  if (!in_->readUint(&delta)) return false;
  return delta == 0 || in_->FailPrefixed("decode: corrupted data: non-zero delta for singleton");
}

bool ValueReader::DecodeTopInterface(const Type& iface, TypeId r, Interface* out) {
  // The plan only checks that r is an interface value and names it if not.
  return GetPlan(iface, r, true) != nullptr && ReadSingletonDelta() && DecodeInterface(iface, out);
}

bool ValueReader::DecodeFresh(const Type& t, void* fresh, TypeId r, bool reference) {
  const Plan* plan = GetPlan(t, r, reference);
  if (plan == nullptr) return false;
  void* p = fresh;
  // Each turn moves both the storage pointer and the plan one reference down, so the two still
  // describe the same value when the loop ends.
  while (plan->kind == Kind::kReference) {
    p = plan->type->deref(p, true);
    plan = plan->elem;
  }
  // A record starts directly with its field deltas, so the singleton zero must not be read for it.
  if (plan->kind == Kind::kRecord) return DecodeRecord(*plan, p);
  return ReadSingletonDelta() && DecodeValue(*plan, p);
}

// Counts one level of nesting. A successful call must be paired with Leave on every way out; after
// a failed one the callers return without Leave.
bool ValueReader::Enter() {
  if (++depth_ > kMaxDepth) return in_->FailPrefixed(fmt::format("values nested deeper than {} levels", kMaxDepth));
  return true;
}

// Stands on the right of || behind the Store calls: it runs only when the number was read but does
// not fit, and its result becomes that of DecodeValue.
bool ValueReader::OutOfRange(const Plan& plan) { return in_->Fail(OutOfRangeError(plan.name)); }

bool ValueReader::DecodeValue(const Plan& plan, void* p) {
  const Type& t = *plan.type;
  switch (plan.kind) {
    case Kind::kBool: {
      std::uint64_t u;
      if (!in_->readUint(&u)) return false;
      *static_cast<bool*>(p) = u != 0;
      return true;
    }
    case Kind::kInt: {
      std::int64_t v;
      // A failed read stops at &&, so the range error cannot follow a read error.
      return in_->readInt(&v) && (StoreInt(t, v, p) || OutOfRange(plan));
    }
    case Kind::kUint: {
      std::uint64_t v;
      return in_->readUint(&v) && (StoreUint(t, v, p) || OutOfRange(plan));
    }
    case Kind::kFloat: {
      double v;
      return in_->ReadFloat(&v) && (StoreFloat(t, v, p) || OutOfRange(plan));
    }
    case Kind::kComplex: {
      double re, im;
      return in_->ReadFloat(&re) && in_->ReadFloat(&im) && (StoreComplex(t, re, im, p) || OutOfRange(plan));
    }
    case Kind::kString:
    case Kind::kBytes: {
      std::string_view bytes;
      if (!in_->ReadSlice(t.name, &bytes)) return false;
      if (plan.kind == Kind::kString) {
        // assign copies the bytes, so the decoded value does not depend on the message buffer
        // afterwards.
        static_cast<std::string*>(p)->assign(bytes);
      } else {
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        static_cast<std::vector<std::uint8_t>*>(p)->assign(data, data + bytes.size());
      }
      return true;
    }
    case Kind::kList:
      return DecodeList(plan, p);
    case Kind::kRecord:
      return DecodeRecord(plan, p);
    case Kind::kReference:
      // References take no nesting level of their own; only lists, records and interface values
      // call Enter.
      return DecodeValue(*plan.elem, t.deref(p, true));
    case Kind::kInterface: {
      if (!Enter()) return false;
      // Decoded into a local first and moved over on success, so a failure leaves the interface at
      // p as it was.
      Interface fresh;
      bool ok = DecodeInterface(t, &fresh);
      if (ok) *t.as_interface(p) = std::move(fresh);
      Leave();
      return ok;
    }
  }
  return false;
}

bool ValueReader::DecodeList(const Plan& plan, void* p) {
  const Type& t = *plan.type;
  std::uint64_t count;
  if (!in_->readUint(&count)) return false;
  if (!Enter()) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Checked before the list grows past what the message can hold.
    if (!in_->CheckElementsLeft(count - i, count)) {
      Leave();
      return false;
    }
    // The list grows by one element at a time and list_at is asked again after each resize, so no
    // element pointer is kept across growth. A count of 3 leads to checks for 3, 2 and 1 elements
    // left.
    t.list_resize(p, i + 1);
    if (!DecodeValue(*plan.elem, t.list_at(p, i))) {
      Leave();
      return false;
    }
  }
  Leave();
  return true;
}

bool ValueReader::DecodeRecord(const Plan& plan, void* p) {
  if (!Enter()) return false;
  // ReadFields hands over the index of each field present. A step with a plan has a local field to
  // decode into; otherwise its skip plan reads past the remote value.
  bool ok = ReadFields(in_, static_cast<int>(plan.steps.size()), false, [&](int n) {
    const Plan::Step& step = plan.steps[n];
    if (step.plan != nullptr) return DecodeValue(*step.plan, step.field->get(p));
    return Skip(*step.skip);
  });
  Leave();
  return ok;
}

// Reads the name, the type sequence, the byte count and the value, in that order. out changes only
// at the end or when the value is absent.
bool ValueReader::DecodeInterface(const Type& iface, Interface* out) {
  std::uint64_t n;
  if (!in_->readUint(&n)) return false;
  if (n > kMaxNameLength) return in_->FailPrefixed(fmt::format("invalid type name length {}", n));
  if (n > in_->remaining()) {
    return in_->FailPrefixed(fmt::format("invalid type name length {}: exceeds input size", n));
  }
  if (n == 0) {
    out->Reset();
    return true;
  }
  // The bytes are taken before the 1024 limit is tested because the error quotes the first 20 of
  // them.
  std::string_view name = in_->Take(n);
  if (n > kMaxRegisteredName) {
    return in_->FailPrefixed(fmt::format("name too long ({} bytes): {}...", n, QuotePrefix(name, 20)));
  }
  // The name is resolved before the type sequence is read, since that may move on to the next
  // message; name is not used after it.
  const Type* concrete = LookupName(name);
  if (concrete == nullptr) {
    return in_->FailPrefixed(fmt::format("name not registered for interface: {}", Quote(name)));
  }
  TypeId c;
  if (!received_->ReadTypeSequence(in_, SequenceMode::kInterface, &c)) return false;  // may read the next message
  std::uint64_t count;
  if (!in_->readUint(&count)) return false;  // the value's byte count; not relied on
  Interface fresh;
  void* value = fresh.Emplace(*concrete);
  if (!DecodeFresh(*concrete, value, c, false)) return false;
  // Tested after decoding, so an error inside the value is reported ahead of an unsuitable type,
  // and out is still untouched at this point.
  if (!iface.accepts(*concrete)) {
    return in_->FailPrefixed(fmt::format("{} is not assignable to type {}", concrete->name, iface.name));
  }
  *out = std::move(fresh);
  return true;
}

bool ValueReader::Skip(const SkipPlan& plan) {
  std::uint64_t u;
  std::string_view bytes;
  switch (plan.op) {
    case SkipPlan::Op::kUint:
      return in_->readUint(&u);
    case SkipPlan::Op::kComplex:
      // The real and the imaginary part are one unsigned integer each on the wire, so they can be
      // passed over without building a double.
      return in_->readUint(&u) && in_->readUint(&u);
    case SkipPlan::Op::kBytes:
      return in_->ReadCounted("slice length too large", &bytes);
    case SkipPlan::Op::kInterface: {
      if (!in_->ReadCounted("bad interface encoding: name too large for buffer", &bytes)) return false;
      if (bytes.empty()) return true;  // the absent value: nothing follows its name length
      TypeId id;
      if (!received_->ReadTypeSequence(in_, SequenceMode::kInterface, &id)) return false;
      // The byte count lets the whole value be passed over in one piece. No plan is needed, and
      // the name is not looked up, so an unregistered one does no harm in a skipped field.
      return in_->ReadCounted("bad interface encoding: data length too large for buffer", &bytes);
    }
    case SkipPlan::Op::kSelfEncoded:
      return in_->ReadCounted(SelfEncodedUnusable(plan.self_kind), &bytes);
    default:
      return SkipComposite(plan);
  }
}

bool ValueReader::SkipElements(const SkipPlan& elem, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    // Checked again before every element, because the elements already skipped have used up part
    // of the message.
    if (!in_->CheckElementsLeft(count - i, count) || !Skip(elem)) return false;
  }
  return true;
}

// Failures break out of the switch instead of returning, so that Leave is reached and balances
// Enter.
bool ValueReader::SkipComposite(const SkipPlan& plan) {
  if (!Enter()) return false;
  bool ok = false;
  std::uint64_t u;
  switch (plan.op) {
    case SkipPlan::Op::kArray:
      if (!in_->readUint(&u)) break;
      // The count sent with the value has to equal the length in the type descriptor; a descriptor
      // length of 3 accepts only a count of 3.
      if (static_cast<std::int64_t>(u) != plan.len) {
        in_->FailPrefixed("length mismatch in ignoreArray");
        break;
      }
      ok = SkipElements(*plan.elem, u);
      break;
    case SkipPlan::Op::kList:
      ok = in_->readUint(&u) && SkipElements(*plan.elem, u);
      break;
    case SkipPlan::Op::kMap:
      if (!in_->readUint(&u)) break;
      ok = true;
      for (std::uint64_t i = 0; i < u && ok; ++i) {
        // i is below u here, so the subtraction cannot wrap. With u = 5 and 3 bytes left, the
        // first turn already fails.
        if (u - i > in_->remaining()) {  // each entry takes at least one byte
          ok = in_->FailPrefixed(fmt::format("decoding map: length exceeds input size ({} entries)", u));
          break;
        }
        ok = Skip(*plan.key) && Skip(*plan.elem);
      }
      break;
    case SkipPlan::Op::kRecord:
      ok = ReadFields(in_, static_cast<int>(plan.fields.size()), true,
                      [&](int f) { return Skip(*plan.fields[f]); });
      break;
    default:
      break;
  }
  Leave();
  return ok;
}

}  // namespace quellor::stream
