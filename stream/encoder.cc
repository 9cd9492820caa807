#include "stream/encoder.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <deque>

#include "stream/errors.h"
#include "stream/registry.h"

namespace quellor::stream {
namespace {

// Writes the fields of one record in record form: the delta before each field
// sent, the terminator at the end.
class RecordWriter {
 public:
  explicit RecordWriter(MessageBuffer* buf) : buf_(buf) {}
  void Field(int n) {
    buf_->writeUint(static_cast<std::uint64_t>(n - prev_));
    prev_ = n;
  }
  void End() { buf_->writeUint(0); }

 private:
  MessageBuffer* buf_;
  int prev_ = -1;
};

void WriteCommonPart(MessageBuffer* buf, const WireType& w) {
  RecordWriter common(buf);
  if (!w.name.empty()) {
    common.Field(0);
    buf->writeText(w.name);
  }
  if (w.id != 0) {
    common.Field(1);
    buf->writeInt(w.id);
  }
  common.End();
}

std::int64_t ReadSigned(const Type& t, const void* p) {
  switch (t.bits) {
    case 8: return *static_cast<const std::int8_t*>(p);
    case 16: return *static_cast<const std::int16_t*>(p);
    case 32: return *static_cast<const std::int32_t*>(p);
    default: return *static_cast<const std::int64_t*>(p);
  }
}

std::uint64_t ReadUnsigned(const Type& t, const void* p) {
  switch (t.bits) {
    case 8: return *static_cast<const std::uint8_t*>(p);
    case 16: return *static_cast<const std::uint16_t*>(p);
    case 32: return *static_cast<const std::uint32_t*>(p);
    default: return *static_cast<const std::uint64_t*>(p);
  }
}

std::complex<double> ReadComplex(const Type& t, const void* p) {
  if (t.bits == 64) return *static_cast<const std::complex<float>*>(p);
  return *static_cast<const std::complex<double>*>(p);
}

double ReadFloat(const Type& t, const void* p) {
  return t.bits == 32 ? *static_cast<const float*>(p) : *static_cast<const double*>(p);
}

// Whether a record field holds its kind's zero value and so is not written.
bool IsZero(const Type& t, const void* p) {
  switch (t.kind) {
    case Kind::kBool: return !*static_cast<const bool*>(p);
    case Kind::kInt: return ReadSigned(t, p) == 0;
    case Kind::kUint: return ReadUnsigned(t, p) == 0;
    case Kind::kFloat: return ReadFloat(t, p) == 0;
    case Kind::kComplex: return ReadComplex(t, p) == std::complex<double>();
    case Kind::kString: return static_cast<const std::string*>(p)->empty();
    case Kind::kBytes: return static_cast<const std::vector<std::uint8_t>*>(p)->empty();
    case Kind::kList: return t.list_size(p) == 0;
    case Kind::kReference: return t.deref(const_cast<void*>(p), false) == nullptr;
    case Kind::kInterface: return t.as_interface(const_cast<void*>(p))->empty();
    case Kind::kRecord: return false;  // a record held directly is always written
  }
  return false;
}

bool HasSentField(const Type& t) {
  for (const Field& f : t.fields) {
    if (f.sent()) return true;
  }
  return false;
}

}  // namespace

void MessageBuffer::writeUint(std::uint64_t x) {
  if (x <= 0x7F) {
    buf_.push_back(static_cast<std::uint8_t>(x));
    return;
  }
  std::uint8_t be[8];
  int n = 0;
  for (int shift = 56; shift >= 0; shift -= 8) {
    auto b = static_cast<std::uint8_t>(x >> shift);
    if (n == 0 && b == 0) continue;
    be[n++] = b;
  }
  buf_.push_back(static_cast<std::uint8_t>(-n));
  buf_.insert(buf_.end(), be, be + n);
}

void MessageBuffer::writeBytes(std::string_view b) {
  if (b.empty()) return;
  std::size_t at = buf_.size();
  buf_.resize(at + b.size());
  std::memcpy(buf_.data() + at, b.data(), b.size());
}

void MessageBuffer::writeInt(std::int64_t i) {
  auto u = static_cast<std::uint64_t>(i);
  writeUint(i < 0 ? (~u << 1) | 1 : u << 1);
}

void MessageBuffer::writeFloat(double f) { writeUint(__builtin_bswap64(std::bit_cast<std::uint64_t>(f))); }

std::string_view MessageBuffer::Frame() {
  std::uint64_t len = payload_size();
  if (len >= kMaxMessage) return {};
  std::uint8_t count[9];
  std::size_t n;
  if (len <= 0x7F) {
    count[0] = static_cast<std::uint8_t>(len);
    n = 1;
  } else {
    std::size_t bytes = (std::bit_width(len) + 7) / 8;
    count[0] = static_cast<std::uint8_t>(-static_cast<int>(bytes));
    for (std::size_t i = 0; i < bytes; ++i) count[1 + i] = static_cast<std::uint8_t>(len >> (8 * (bytes - 1 - i)));
    n = 1 + bytes;
  }
  std::memcpy(buf_.data() + kReserved - n, count, n);
  return {reinterpret_cast<const char*>(buf_.data()) + kReserved - n, n + len};
}

Error MessageBuffer::finishMessage(Sink* sink) {
  std::string_view framed = Frame();
  Error err;
  if (framed.empty()) {
    err = StreamError("encoder: message too big");
  } else {
    err = sink->Write(reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size());
  }
  Reset();
  return err;
}

Error MessageBuffer::finishMessage(MessageBuffer* into) {
  std::string_view framed = Frame();
  Error err;
  if (framed.empty()) {
    err = StreamError("encoder: message too big");
  } else {
    into->writeBytes(framed);
  }
  Reset();
  return err;
}

void WriteTypeDescriptor(MessageBuffer* buf, const WireType& w) {
  RecordWriter desc(buf);
  if (w.kind != WireType::Kind::kNone) {
    desc.Field(static_cast<int>(w.kind));
    RecordWriter kind(buf);
    kind.Field(0);
    WriteCommonPart(buf, w);
    switch (w.kind) {
      case WireType::Kind::kArray:
        if (w.elem != 0) kind.Field(1), buf->writeInt(w.elem);
        if (w.len != 0) kind.Field(2), buf->writeInt(w.len);
        break;
      case WireType::Kind::kList:
        if (w.elem != 0) kind.Field(1), buf->writeInt(w.elem);
        break;
      case WireType::Kind::kRecord:
        if (!w.fields.empty()) {
          kind.Field(1);
          buf->writeUint(w.fields.size());
          for (const WireField& f : w.fields) {
            RecordWriter entry(buf);
            if (!f.name.empty()) entry.Field(0), buf->writeText(f.name);
            if (f.id != 0) entry.Field(1), buf->writeInt(f.id);
            entry.End();
          }
        }
        break;
      case WireType::Kind::kMap:
        if (w.key != 0) kind.Field(1), buf->writeInt(w.key);
        if (w.elem != 0) kind.Field(2), buf->writeInt(w.elem);
        break;
      default:
        break;
    }
    kind.End();
  }
  desc.End();
}

Error StreamEncoder::Encode(const Type& t, const void* value) {
  std::lock_guard<std::mutex> lock(mu_);
  err_ = Error();
  msg_.Reset();
  describe(t);
  const Type* base = &t;
  while (base->kind == Kind::kReference) base = base->elem;
  msg_.writeInt(sent_.count(base) ? sent_[base] : TableId(*base));
  if (err_) {
    msg_.Reset();
    return err_;
  }
  EncodeTop(&msg_, t, value);
  if (!err_) SetError(msg_.finishMessage(sink_));
  msg_.Reset();
  return err_;
}

Error StreamEncoder::EncodeInterface(const Interface& value) {
  std::lock_guard<std::mutex> lock(mu_);
  err_ = Error();
  msg_.Reset();
  msg_.writeInt(kInterfaceId);
  msg_.writeUint(0);  // singleton delta
  if (value.empty()) {
    msg_.writeUint(0);
    err_ = msg_.finishMessage(sink_);
    return err_;
  }
  const Type& t = *value.type();
  const std::string* name = RegisteredName(t);
  if (name == nullptr) {
    msg_.Reset();
    return StreamError(fmt::format("type not registered for interface: {}", t.name));
  }
  msg_.writeText(*name);
  // The first descriptor still needed goes out in this message, behind the
  // name; the id then starts a fresh one.
  describe(t);
  if (err_) {
    msg_.Reset();
    return err_;
  }
  const Type* base = &t;
  while (base->kind == Kind::kReference) base = base->elem;
  msg_.writeInt(TableId(*base));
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
  msg_.writeInt(-static_cast<std::int64_t>(id));
  WriteTypeDescriptor(&msg_, *wire);
  SetError(msg_.finishMessage(sink_));
  if (err_) return;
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
  while (base->kind == Kind::kReference) {
    value = base->deref(const_cast<void*>(value), false);
    if (value == nullptr) {
      SetError(StreamError(fmt::format("cannot encode absent reference of type {}", t.name)));
      return;
    }
    base = base->elem;
  }
  if (base->kind == Kind::kRecord) {
    EncodeRecord(buf, *base, value);
  } else {
    buf->writeUint(0);
    EncodeValue(buf, *base, value);
  }
}

void StreamEncoder::EncodeRecord(MessageBuffer* buf, const Type& t, const void* value) {
  if (!t.fields.empty() && !HasSentField(t)) {
    SetError(StreamError(fmt::format("type {} has no exported fields", t.name)));
    return;
  }
  RecordWriter rec(buf);
  void* record = const_cast<void*>(value);
  for (std::size_t i = 0; i < t.fields.size() && !err_; ++i) {
    const Field& f = t.fields[i];
    if (!f.sent()) continue;
    const Type& ft = f.type();
    const void* fv = f.get(record);
    if (IsZero(ft, fv)) continue;
    rec.Field(static_cast<int>(i));
    EncodeValue(buf, ft, fv);
  }
  rec.End();
}

void StreamEncoder::EncodeValue(MessageBuffer* buf, const Type& t, const void* p) {
  switch (t.kind) {
    case Kind::kBool:
      buf->writeUint(*static_cast<const bool*>(p) ? 1 : 0);
      return;
    case Kind::kInt:
      buf->writeInt(ReadSigned(t, p));
      return;
    case Kind::kUint:
      buf->writeUint(ReadUnsigned(t, p));
      return;
    case Kind::kFloat:
      buf->writeFloat(ReadFloat(t, p));
      return;
    case Kind::kComplex: {
      std::complex<double> c = ReadComplex(t, p);
      buf->writeFloat(c.real());
      buf->writeFloat(c.imag());
      return;
    }
    case Kind::kString:
      buf->writeText(*static_cast<const std::string*>(p));
      return;
    case Kind::kBytes: {
      const auto& b = *static_cast<const std::vector<std::uint8_t>*>(p);
      buf->writeText({reinterpret_cast<const char*>(b.data()), b.size()});
      return;
    }
    case Kind::kList: {
      void* list = const_cast<void*>(p);
      std::size_t n = t.list_size(list);
      buf->writeUint(n);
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
      if (target == nullptr) {
        SetError(StreamError(fmt::format("cannot encode absent reference of type {}", t.name)));
        return;
      }
      EncodeValue(buf, *t.elem, target);
      return;
    }
    case Kind::kInterface:
      if (t.as_interface(const_cast<void*>(p))->empty()) {
        buf->writeUint(0);  // the absent value: name length 0
      } else {
        SetError(StreamError(fmt::format("cannot encode interface value of type {} inside another value", t.name)));
      }
      return;
  }
}

}  // namespace quellor::stream
