/*
 * Turns WireType values into descriptor records and back, and keeps those a decoder receives.
 * ReadTypeSequence drives the reading: a negative number announces a descriptor, which
 * ReadTypeDescriptor and the helpers under it parse and which is then filed by id; a number of
 * zero or more is the id of the value that follows and ends the loop. The read helpers return
 * false once the failure is recorded in the MessageReader, so callers just pass the false on.
 */
#include "stream/descriptor.h"

#include <fmt/format.h>

#include <limits>

#include "stream/fields.h"

namespace quellor::stream {
namespace {

// ---- Writing -----------------------------------------------------------------

void WriteCommonPart(MessageBuffer* buf, const WireType& w) {
  FieldWriter common(buf);
  // A zero or empty member is left out altogether, and the reader then keeps the default of its
  // WireType. Fields go in ascending order because a step of 0 ends a record and a negative one is
  // refused.
  if (!w.name.empty()) common.Field(0), buf->PutLengthPrefixed(w.name);
  if (w.id != 0) common.Field(1), buf->PutInt(w.id);
  common.End();
}

void WriteFieldEntry(MessageBuffer* buf, const WireField& f) {
  FieldWriter entry(buf);
  if (!f.name.empty()) entry.Field(0), buf->PutLengthPrefixed(f.name);
  if (f.id != 0) entry.Field(1), buf->PutInt(f.id);
  entry.End();
}

// ---- Reading -----------------------------------------------------------------

bool ReadText(MessageReader* in, std::string* s) {
  std::string_view bytes;
  if (!in->ReadSlice("string", &bytes)) return false;
  s->assign(bytes);
  return true;
}

// An id in a descriptor: a signed integer in the 32-bit range. field names
// it in the out-of-range text.
bool ReadId(MessageReader* in, const char* field, TypeId* id) {
  std::int64_t v;
  if (!in->readInt(&v)) return false;
  // Checked before the narrowing, which would otherwise turn 2^40 into id 0 without a word.
  if (v < std::numeric_limits<TypeId>::min() || v > std::numeric_limits<TypeId>::max()) {
    return in->Fail(OutOfRangeError(field));
  }
  *id = static_cast<TypeId>(v);
  return true;
}

bool ReadCommonPart(MessageReader* in, WireType* w) {
  return ReadFields(in, 2, false, [&](int f) { return f == 0 ? ReadText(in, &w->name) : ReadId(in, "Id", &w->id); });
}

bool FailTooLarge(MessageReader* in, DescriptionRoom* room) {
  // Marks the failure as one of size, which ReadTypeSequence counts as refused; malformed input is
  // not counted.
  room->exceeded = true;
  return in->FailPrefixed(fmt::format("type descriptions too large (limit {} bytes)", kMaxReceivedBytes));
}

// Stops as soon as the entries cost more than the room: an entry may take a
// single byte of the message and far more room once read.
bool ReadFieldList(MessageReader* in, std::vector<WireField>* fields, DescriptionRoom* room) {
  std::uint64_t count;
  if (!in->readUint(&count)) return false;
  std::size_t cost = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Repeated for each entry since the earlier ones have used up bytes. The vector grows one
    // entry at a time and is not reserved from count, which is only the sender's claim.
    if (!in->CheckElementsLeft(count - i, count)) return false;
    WireField& entry = fields->emplace_back();
    if (!ReadFields(in, 2, false,
                    [&](int f) { return f == 0 ? ReadText(in, &entry.name) : ReadId(in, "Id", &entry.id); })) {
      return false;
    }
    cost += sizeof(WireField) + entry.name.size();
    if (cost > room->bytes) return FailTooLarge(in, room);
  }
  return true;
}

// The content of the kind field: its own record, the CommonPart first.
bool ReadKind(MessageReader* in, WireType* w, DescriptionRoom* room) {
  // The caller must have set w->kind; it decides how many fields the record may have and what each
  // number means. Field 1 is the element id in an array or list but the key id in a map.
  switch (w->kind) {
    case WireType::Kind::kArray:
      return ReadFields(in, 3, false, [&](int f) {
        if (f == 0) return ReadCommonPart(in, w);
        return f == 1 ? ReadId(in, "Elem", &w->elem) : in->readInt(&w->len);
      });
    case WireType::Kind::kList:
      return ReadFields(in, 2, false,
                        [&](int f) { return f == 0 ? ReadCommonPart(in, w) : ReadId(in, "Elem", &w->elem); });
    case WireType::Kind::kRecord:
      return ReadFields(in, 2, false,
                        [&](int f) { return f == 0 ? ReadCommonPart(in, w) : ReadFieldList(in, &w->fields, room); });
    case WireType::Kind::kMap:
      return ReadFields(in, 3, false, [&](int f) {
        if (f == 0) return ReadCommonPart(in, w);
        return f == 1 ? ReadId(in, "Key", &w->key) : ReadId(in, "Elem", &w->elem);
      });
    default:  // the self-encoded kinds
      return ReadFields(in, 1, false, [&](int) { return ReadCommonPart(in, w); });
  }
}

}  // namespace

void WriteTypeDescriptor(MessageBuffer* buf, const WireType& w) {
  FieldWriter desc(buf);
  if (w.kind != WireType::Kind::kNone) {
    desc.Field(static_cast<int>(w.kind));
    FieldWriter kind(buf);
    kind.Field(0);
    WriteCommonPart(buf, w);
    switch (w.kind) {
      case WireType::Kind::kArray:
        if (w.elem != 0) kind.Field(1), buf->PutInt(w.elem);
        if (w.len != 0) kind.Field(2), buf->PutInt(w.len);
        break;
      case WireType::Kind::kList:
        if (w.elem != 0) kind.Field(1), buf->PutInt(w.elem);
        break;
      case WireType::Kind::kRecord:
        if (!w.fields.empty()) {
          kind.Field(1);
          buf->PutUint(w.fields.size());
          for (const WireField& f : w.fields) WriteFieldEntry(buf, f);
        }
        break;
      case WireType::Kind::kMap:
        if (w.key != 0) kind.Field(1), buf->PutInt(w.key);
        if (w.elem != 0) kind.Field(2), buf->PutInt(w.elem);
        break;
      default:
        break;
    }
    kind.End();
  }
  desc.End();
}

bool ReadTypeDescriptor(MessageReader* in, WireType* out, DescriptionRoom* room) {
  return ReadFields(in, 7, false, [&](int kind) {
    WireType w;
    w.kind = static_cast<WireType::Kind>(kind);
    if (!ReadKind(in, &w, room)) return false;
    // Covers what ReadFieldList leaves out, the type's own size and name. A later kind is parsed
    // and measured too, since the reader has to get past its bytes, and is then dropped.
    if (DescriptionBytes(w) > room->bytes) return FailTooLarge(in, room);
    if (out->kind == WireType::Kind::kNone) *out = std::move(w);  // the first kind present counts
    return true;
  });
}

std::size_t DescriptionBytes(const WireType& w) {
  std::size_t n = sizeof(WireType) + w.name.size();
  for (const WireField& f : w.fields) n += sizeof(WireField) + f.name.size();
  return n;
}

bool ReceivedTypes::ReadTypeSequence(MessageReader* in, SequenceMode mode, TypeId* id) {
  for (;;) {
    if (in->remaining() == 0 && !in->nextMessage()) return false;
    std::int64_t v;
    if (!in->readMessageInt(&v)) return false;
    auto tid = static_cast<TypeId>(static_cast<std::uint64_t>(v));  // the low 32 bits
    if (tid >= 0) {
      *id = tid;
      return true;
    }
    // Negated in 64 bits because the lowest 32-bit value has no positive counterpart. That one
    // comes back negative from the cast and so falls below kLastReservedId in the next check.
    auto d = static_cast<TypeId>(-static_cast<std::int64_t>(tid));
    if (d < kLastReservedId || received_.count(d)) return in->FailPrefixed("duplicate type received");
    if (received_.size() >= kMaxReceivedTypes) {
      ++refused_;
      return in->FailPrefixed(fmt::format("too many types received (limit {})", kMaxReceivedTypes));
    }
    WireType w;
    DescriptionRoom room{kMaxReceivedBytes - bytes_};
    if (!ReadTypeDescriptor(in, &w, &room)) {
      if (room.exceeded) ++refused_;
      return false;
    }
    // Measured before the move below, which would leave w without its name and fields.
    bytes_ += DescriptionBytes(w);
    received_.emplace(d, std::move(w));  // the one place where descriptors are filed
    if (in->remaining() > 0) {
      if (mode == SequenceMode::kTopLevel) return in->Fail(Error(ErrorCode::kInvalid, "extra data in buffer"));
      // Inside an interface value the count is read only to get past it; the next turn of the loop
      // takes the id or descriptor after it.
      if (!in->readMessageInt(&v)) return false;  // the count of the piece that follows
    }
  }
}

// The pointer stays good while more descriptors arrive: inserting into an unordered_map does not
// move its elements, and none is erased.
const WireType* ReceivedTypes::Received(TypeId id) const {
  auto it = received_.find(id);
  return it == received_.end() ? nullptr : &it->second;
}

const WireType* ReceivedTypes::Find(TypeId id) const {
  if (const WireType* w = FixedWireType(id)) return w;
  return Received(id);
}

std::string ReceivedTypes::RemoteName(TypeId id) const {
  std::string s;
  if (TableDescription(id, &s)) return s;
  const WireType* w = Received(id);
  // A descriptor that came without a kind field was filed with an empty name, hence the fallback.
  if (w != nullptr && w->kind != WireType::Kind::kNone) return w->name;
  return "unknown type";
}

}  // namespace quellor::stream
