/*
 * Gives types their stream ids and keeps the descriptions that belong to them. Built-in kinds are
 * answered by a plain switch and the format's own descriptor records by a constant map, while
 * records and lists go to one process-wide table behind a mutex. Asking for an id builds the whole
 * description, nested types included, under a single lock, so other threads never see a
 * half-filled one. Entries are never removed, which keeps the returned pointers valid.
 */
#include "stream/wire.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

namespace quellor::stream {
namespace {

WireType MakeRecord(std::string name, TypeId id, std::vector<WireField> fields) {
  WireType w;
  w.kind = WireType::Kind::kRecord;
  w.name = std::move(name);
  w.id = id;
  w.fields = std::move(fields);
  return w;
}

// The descriptor records, as the format fixes them.
const std::map<TypeId, WireType>& FixedWireTypes() {
  // Built on the first call and never destroyed, so pointers into the map can be handed out
  // without a lock or an end of life.
  static const auto* types = [] {
    auto* m = new std::map<TypeId, WireType>;
    (*m)[kTypeDescriptorId] = MakeRecord("TypeDescriptor", kTypeDescriptorId,
                                         {{"array", kArrayDescriptorId},
                                          {"list", kListDescriptorId},
                                          {"record", kRecordDescriptorId},
                                          {"map", kMapDescriptorId},
                                          {"selfEncoded", kSelfEncodedDescriptorId},
                                          {"byteMarshalled", kSelfEncodedDescriptorId},
                                          {"textMarshalled", kSelfEncodedDescriptorId}});
    (*m)[kArrayDescriptorId] = MakeRecord("ArrayDescriptor", kArrayDescriptorId,
                                          {{"CommonPart", kCommonPartId}, {"Elem", kIntId}, {"Len", kIntId}});
    (*m)[kCommonPartId] = MakeRecord("CommonPart", kCommonPartId, {{"Name", kStringId}, {"Id", kIntId}});
    (*m)[kListDescriptorId] =
        MakeRecord("ListDescriptor", kListDescriptorId, {{"CommonPart", kCommonPartId}, {"Elem", kIntId}});
    (*m)[kRecordDescriptorId] =
        MakeRecord("RecordDescriptor", kRecordDescriptorId, {{"CommonPart", kCommonPartId}, {"Field", kFieldListId}});
    (*m)[kFieldEntryId] = MakeRecord("FieldEntry", kFieldEntryId, {{"Name", kStringId}, {"Id", kIntId}});
    // Filled in by hand because MakeRecord makes only records, and this type is the list that a
    // record descriptor's Field refers to.
    WireType list;
    list.kind = WireType::Kind::kList;
    list.name = "[]FieldEntry";
    list.id = kFieldListId;
    list.elem = kFieldEntryId;
    (*m)[kFieldListId] = list;
    (*m)[kMapDescriptorId] = MakeRecord("MapDescriptor", kMapDescriptorId,
                                        {{"CommonPart", kCommonPartId}, {"Key", kIntId}, {"Elem", kIntId}});
    (*m)[kSelfEncodedDescriptorId] =
        MakeRecord("SelfEncodedDescriptor", kSelfEncodedDescriptorId, {{"CommonPart", kCommonPartId}});
    return m;
  }();
  return *types;
}

struct Entry {
  TypeId id = 0;
  WireType wire;
};

// Public methods take the mutex and the Locked ones expect it to be held. The mutex is not
// recursive, so code inside the table must call only the Locked ones.
class Table {
 public:
  TypeId Id(const Type& t) {
    std::lock_guard<std::mutex> lock(mu_);
    return BuildLocked(t);
  }

  // Returns null until Id has been called for t. References are not followed here, and they are
  // never stored as keys, so a reference type also yields null.
  const WireType* Wire(const Type& t) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_type_.find(&t);
    return it == by_type_.end() ? nullptr : &it->second->wire;
  }

  std::size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

  bool Description(TypeId id, std::string* out) {
    std::lock_guard<std::mutex> lock(mu_);
    // Holds the records whose text is being written at the moment, so that a record containing
    // itself does not recurse forever.
    std::set<TypeId> open;
    return DescribeLocked(id, out, &open);
  }

 private:
  // Returns the known id or creates one, nested types included. If record A has a list of B, with
  // B a record, the first ids are 65 for A, 66 for B and 67 for the list.
  TypeId BuildLocked(const Type& t) {
    if (t.kind == Kind::kReference) return BuildLocked(*t.elem);
    if (TypeId b = BuiltinId(t)) return b;
    if (auto it = by_type_.find(&t); it != by_type_.end()) return it->second->id;
    auto entry = std::make_unique<Entry>();
    Entry* e = entry.get();
    if (t.kind == Kind::kRecord) {
      // A record takes its id before its field types take theirs.
      e->id = ++counter_;
      e->wire.kind = WireType::Kind::kRecord;
      e->wire.name = t.short_name;
      e->wire.id = e->id;
      // Inserted before the fields are visited, so a field that leads back to this record finds
      // its id and the recursion ends. e stays valid because only ownership moves.
      Insert(t, std::move(entry));
      for (const Field& f : t.fields) {
        // A field that is not sent appears in no description, and its type gets no id on its
        // account.
        if (!f.sent()) continue;
        TypeId fid = BuildLocked(f.type());
        e->wire.fields.push_back(WireField{f.name, fid});
      }
    } else {  // a list: its element first
      // The element must have its id before the counter moves on for the list, so a list's id is
      // higher than its element's.
      TypeId elem = BuildLocked(*t.elem);
      e->id = ++counter_;
      e->wire.kind = WireType::Kind::kList;
      e->wire.name = t.name;
      e->wire.id = e->id;
      e->wire.elem = elem;
      Insert(t, std::move(entry));
    }
    return e->id;
  }

  // The maps take the raw pointer first, since the move into entries_ leaves e null.
  void Insert(const Type& t, std::unique_ptr<Entry> e) {
    by_id_[e->id] = e.get();
    by_type_[&t] = e.get();
    entries_.push_back(std::move(e));
  }

  const WireType* WireLocked(TypeId id) {
    if (const WireType* w = FixedWireType(id)) return w;
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &it->second->wire;
  }

  // Appends to out and returns false only for an unknown id, in which case nothing was appended.
  // Unknown types further down are written as "unknown type" and do not make the call fail.
  bool DescribeLocked(TypeId id, std::string* out, std::set<TypeId>* open) {
    static constexpr std::string_view kNames[] = {"",       "bool",   "int",     "uint",     "float",
                                                  "bytes",  "string", "complex", "interface"};
    if (id >= 1 && id <= 8) {
      out->append(kNames[id]);
      return true;
    }
    if (id >= 9 && id <= 15) {
      out->append("_reserved1");
      return true;
    }
    const WireType* w = WireLocked(id);
    if (w == nullptr) return false;
    if (w->kind == WireType::Kind::kList) {
      out->append("[]");
      if (!DescribeLocked(w->elem, out, open)) out->append("unknown type");
      return true;
    }
    out->append(w->name);
    // insert both tests and marks: a record that is already open is only named. A record Node with
    // a field Next of its own type becomes "Node = struct { Next Node; }".
    if (w->kind != WireType::Kind::kRecord || !open->insert(id).second) return true;
    out->append(" = struct { ");
    for (const WireField& f : w->fields) {
      out->append(f.name);
      out->push_back(' ');
      if (!DescribeLocked(f.id, out, open)) out->append("unknown type");
      out->append("; ");
    }
    out->push_back('}');
    // Closed again, so the same record in a later sibling field is written out in full once more.
    open->erase(id);
    return true;
  }

  std::mutex mu_;
  // Incremented before use, so the first id handed out is 65.
  TypeId counter_ = kLastReservedId;
  // Owns the entries. Each is allocated on its own, so the pointers in the two maps survive growth
  // of the vector.
  std::vector<std::unique_ptr<Entry>> entries_;
  std::unordered_map<const Type*, Entry*> by_type_;
  std::unordered_map<TypeId, Entry*> by_id_;
};

Table& TheTable() {
  static Table* table = new Table;  // process-wide, never destroyed
  return *table;
}

}  // namespace

TypeId BuiltinId(const Type& t) {
  switch (t.kind) {
    case Kind::kBool: return kBoolId;
    case Kind::kInt: return kIntId;
    case Kind::kUint: return kUintId;
    case Kind::kFloat: return kFloatId;
    case Kind::kComplex: return kComplexId;
    case Kind::kString: return kStringId;
    case Kind::kBytes: return kBytesId;
    case Kind::kInterface: return kInterfaceId;
    case Kind::kReference: return BuiltinId(*t.elem);
    case Kind::kList:
    // Zero is no valid id, so callers can use the result directly as a condition.
    case Kind::kRecord: return 0;
  }
  return 0;
}

const WireType* FixedWireType(TypeId id) {
  const auto& fixed = FixedWireTypes();
  auto it = fixed.find(id);
  return it == fixed.end() ? nullptr : &it->second;
}

TypeId TableId(const Type& t) {
  // Built-in kinds are answered without taking the table's lock.
  if (TypeId b = BuiltinId(t)) return b;
  return TheTable().Id(t);
}

const WireType* TableWireType(const Type& t) { return TheTable().Wire(t); }

bool TableDescription(TypeId id, std::string* out) { return TheTable().Description(id, out); }

std::size_t TableSize() { return TheTable().Size(); }

}  // namespace quellor::stream
