/*
 * Turns a value, seen through its Type, into messages on the sink. Both public calls hold the lock
 * throughout, first let describe send the descriptors this stream still lacks, and then build the
 * value through EncodeTop, EncodeRecord and EncodeValue. Descriptors and values share msg_, so a
 * descriptor must be finished before the value's id is put. The first failure stays in err_ and
 * stops the remaining steps, and sent_ remembers the types already handled on this stream.
 */
#include "stream/encoder.h"

#include <fmt/format.h>

#include "stream/descriptor.h"
#include "stream/errors.h"
#include "stream/fields.h"
#include "stream/numbers.h"
#include "stream/registry.h"

namespace quellor::stream {
namespace {

// Whether a record field holds its kind's zero value and so is not written.
bool IsZero(const Type& t, const void* p) {
  switch (t.kind) {
    case Kind::kBool: return !*static_cast<const bool*>(p);
    case Kind::kInt: return LoadInt(t, p) == 0;
    case Kind::kUint: return LoadUint(t, p) == 0;
    // Negative zero compares equal to 0 and is left out as well, while a NaN is unequal to it and
    // is written.
    case Kind::kFloat: return LoadFloat(t, p) == 0;
    case Kind::kComplex: return LoadComplex(t, p) == std::complex<double>();
    case Kind::kString: return static_cast<const std::string*>(p)->empty();
    case Kind::kBytes: return static_cast<const std::vector<std::uint8_t>*>(p)->empty();
    case Kind::kList: return t.list_size(p) == 0;
    // Only a reference to nothing counts as zero; one that points to a zero value is still
    // written.
    case Kind::kReference: return t.deref(const_cast<void*>(p), false) == nullptr;
    case Kind::kInterface: return t.as_interface(const_cast<void*>(p))->empty();
    case Kind::kRecord: return false;  // a record held directly is always written
  }
  return false;
}

Error AbsentReference(const Type& t) {
  return StreamError(fmt::format("cannot encode absent reference of type {}", t.name));
}

bool HasSentField(const Type& t) {
  for (const Field& f : t.fields) {
    if (f.sent()) return true;
  }
  return false;
}

}  // namespace

Error StreamEncoder::Encode(const Type& t, const void* value) {
  std::lock_guard<std::mutex> lock(mu_);
  // Clearing the last call's error lets the encoder be used again after a failure.
  err_ = Error();
  msg_.Reset();
  // Has to come before the id: each descriptor is built in msg_ too, and finishing it empties the
  // buffer.
  describe(t);
  const Type* base = &t;
  while (base->kind == Kind::kReference) base = base->elem;
  // After a successful describe the base type is in sent_; the fallback is reached only when
  // describe failed, and its result is then discarded.
  msg_.PutInt(sent_.count(base) ? sent_[base] : TableId(*base));
  if (err_) {
    msg_.Reset();
    return err_;
  }
  EncodeTop(&msg_, t, value);
  // A value that failed halfway is never written, although descriptors sent before it stay on the
  // stream.
  if (!err_) SetError(msg_.finishMessage(sink_));
  msg_.Reset();
  return err_;
}

Error StreamEncoder::EncodeInterface(const Interface& value) {
  std::lock_guard<std::mutex> lock(mu_);
  err_ = Error();
  msg_.Reset();
  msg_.PutInt(kInterfaceId);
  msg_.PutUint(0);  // singleton delta
  if (value.empty()) {
    msg_.PutUint(0);
    err_ = msg_.finishMessage(sink_);
    return err_;
  }
  // Registration is checked before describe, so an unregistered type leaves nothing on the sink.
  const Type& t = *value.type();
  const std::string* name = RegisteredName(t);
  if (name == nullptr) {
    msg_.Reset();
    return StreamError(fmt::format("type not registered for interface: {}", t.name));
  }
  msg_.PutLengthPrefixed(*name);
  // The first descriptor still needed goes out in this message, behind the
  // name; the id then starts a fresh one.
  describe(t);
  if (err_) {
    msg_.Reset();
    return err_;
  }
  const Type* base = &t;
  while (base->kind == Kind::kReference) base = base->elem;
  // If no descriptor was due, msg_ still holds the name, and the name, id and value travel in one
  // message.
  msg_.PutInt(TableId(*base));
  // The value is built apart because its byte count goes in front of it and is known only at the
  // end; finishMessage then appends count and bytes to msg_.
  value_.Reset();
  EncodeTop(&value_, t, value.get());
  if (!err_) SetError(value_.finishMessage(&msg_));
  if (!err_) SetError(msg_.finishMessage(sink_));
  msg_.Reset();
  value_.Reset();
  return err_;
}

void StreamEncoder::describe(const Type& t) {
  if (t.kind == Kind::kReference) return describe(*t.elem);
  if (sent_.count(&t)) return;
  // A builtin type needs no descriptor, but its id is filed so that Encode finds it in sent_.
  if (TypeId b = BuiltinId(t)) {
    sent_[&t] = b;
    return;
  }
  sendDescriptor(t);
}

void StreamEncoder::sendDescriptor(const Type& t) {
  if (t.kind == Kind::kReference) return sendDescriptor(*t.elem);
  if (BuiltinId(t) != 0 || sent_.count(&t)) return;
  TypeId id = TableId(t);
  const WireType* wire = TableWireType(t);
  // The negative sign tells a descriptor message from a value message, which starts with the
  // positive id: type 65 is announced as -65.
  msg_.PutInt(-static_cast<std::int64_t>(id));
  WriteTypeDescriptor(&msg_, *wire);
  SetError(msg_.finishMessage(sink_));
  if (err_) return;
  // Filed once its own descriptor is written, and before its parts are visited, so a record that
  // refers to itself ends the recursion at the sent_ test above.
  sent_[&t] = id;
  if (t.kind == Kind::kRecord) {
    for (const Field& f : t.fields) {
      if (f.sent()) sendDescriptor(f.type());
      if (err_) return;
    }
  } else if (t.kind == Kind::kList) {
    sendDescriptor(*t.elem);
  }
}

// A value at the top of a message or inside an interface value: a record in
// record form, anything else as a singleton (delta 0, then the value).
void StreamEncoder::EncodeTop(MessageBuffer* buf, const Type& t, const void* value) {
  const Type* base = &t;
  // References leave no trace in the bytes: the chain is followed to its target, and a missing
  // link at any level is an error.
  while (base->kind == Kind::kReference) {
    value = base->deref(const_cast<void*>(value), false);
    if (value == nullptr) {
      // Names t, the whole type asked for, and not the inner level that was absent.
      SetError(AbsentReference(t));
      return;
    }
    base = base->elem;
  }
  if (base->kind == Kind::kRecord) {
    EncodeRecord(buf, *base, value);
  } else {
    buf->PutUint(0);
    EncodeValue(buf, *base, value);
  }
}

void StreamEncoder::EncodeRecord(MessageBuffer* buf, const Type& t, const void* value) {
  // A record type with no fields at all is allowed and encodes as the single byte 00; only one
  // whose fields are all unsent is refused.
  if (!t.fields.empty() && !HasSentField(t)) {
    SetError(StreamError(fmt::format("type {} has no exported fields", t.name)));
    return;
  }
  FieldWriter rec(buf);
  void* record = const_cast<void*>(value);
  for (std::size_t i = 0; i < t.fields.size() && !err_; ++i) {
    const Field& f = t.fields[i];
    if (!f.sent()) continue;
    const Type& ft = f.type();
    const void* fv = f.get(record);
    // The next delta spans the skipped field: with fields 0 and 2 non-zero, the deltas are 1 and
    // 2.
    if (IsZero(ft, fv)) continue;
    rec.Field(static_cast<int>(i));
    EncodeValue(buf, ft, fv);
  }
  rec.End();
}

void StreamEncoder::EncodeValue(MessageBuffer* buf, const Type& t, const void* p) {
  switch (t.kind) {
    case Kind::kBool:
      buf->PutUint(*static_cast<const bool*>(p) ? 1 : 0);
      return;
    case Kind::kInt:
      buf->PutInt(LoadInt(t, p));
      return;
    case Kind::kUint:
      buf->PutUint(LoadUint(t, p));
      return;
    case Kind::kFloat:
      buf->PutFloat(LoadFloat(t, p));
      return;
    case Kind::kComplex: {
      std::complex<double> c = LoadComplex(t, p);
      buf->PutFloat(c.real());
      buf->PutFloat(c.imag());
      return;
    }
    case Kind::kString:
      buf->PutLengthPrefixed(*static_cast<const std::string*>(p));
      return;
    case Kind::kBytes: {
      const auto& b = *static_cast<const std::vector<std::uint8_t>*>(p);
      buf->PutLengthPrefixed({reinterpret_cast<const char*>(b.data()), b.size()});
      return;
    }
    case Kind::kList: {
      void* list = const_cast<void*>(p);
      std::size_t n = t.list_size(list);
      buf->PutUint(n);
      // Zero elements are written too, because an element is known only by its position.
      for (std::size_t i = 0; i < n && !err_; ++i) {
        const void* e = t.list_at(list, i);
        if (t.elem->kind == Kind::kRecord) {
          EncodeRecord(buf, *t.elem, e);
        } else {
          EncodeValue(buf, *t.elem, e);
        }
      }
      return;
    }
    case Kind::kRecord:
      EncodeRecord(buf, t, p);
      return;
    case Kind::kReference: {
      const void* target = t.deref(const_cast<void*>(p), false);
      // EncodeRecord skips an absent reference held directly in a field, so this concerns list
      // elements and references to references.
      if (target == nullptr) {
        SetError(AbsentReference(t));
        return;
      }
      EncodeValue(buf, *t.elem, target);
      return;
    }
    case Kind::kInterface:
      if (t.as_interface(const_cast<void*>(p))->empty()) {
        buf->PutUint(0);  // the absent value: name length 0
      } else {
        SetError(StreamError(fmt::format("cannot encode interface value of type {} inside another value", t.name)));
      }
      return;
  }
}

}  // namespace quellor::stream
