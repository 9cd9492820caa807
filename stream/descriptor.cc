#include "stream/descriptor.h"

#include "stream/fields.h"

namespace quellor::stream {
namespace {

void WriteCommonPart(MessageBuffer* buf, const WireType& w) {
  FieldWriter common(buf);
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

}  // namespace quellor::stream
