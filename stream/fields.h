// The record form, in which records and type descriptors travel: for each
// field that is sent, the unsigned delta from the number of the field sent
// before it (the first delta counts from -1, so field 0 has delta 1), then the
// field's value; the delta 0 ends the record.
//
//   FieldWriter rec(&buf);
//   rec.Field(0), buf.PutLengthPrefixed(name);
//   rec.Field(2), buf.PutInt(id);
//   rec.End();                                     // 01 ... 02 ... 00
//
//   ReadFields(&in, 3, false, [&](int n) { return n == 0 ? ... : ...; });
#ifndef QUELLOR_STREAM_FIELDS_H_
#define QUELLOR_STREAM_FIELDS_H_

#include <cstdint>

#include "stream/framing.h"

namespace quellor::stream {

class FieldWriter {
 public:
  explicit FieldWriter(MessageBuffer* buf) : buf_(buf) {}
  // Starts field n, numbered above the one started before.
  void Field(int n) {
    buf_->PutUint(static_cast<std::uint64_t>(n - prev_));
    prev_ = n;
  }
  void End() { buf_->PutUint(0); }

 private:
  MessageBuffer* buf_;
  int prev_ = -1;
};

// Reads the deltas of one record, calling field(n) to read the value of each
// field n, up to the delta 0 or the end of the message. Field numbers must
// stay below nfields. skipping picks the text for a negative delta.
template <typename F>
bool ReadFields(MessageReader* in, int nfields, bool skipping, F&& field) {
  std::int64_t n = -1;
  while (in->remaining() > 0) {
    std::uint64_t u;
    if (!in->readUint(&u)) return false;
    auto delta = static_cast<std::int64_t>(u);
    if (delta < 0) {
      return in->FailPrefixed(skipping ? "ignore decode: corrupted data: negative delta"
                                       : "decode: corrupted data: negative delta");
    }
    if (delta == 0) break;
    if (delta > nfields - 1 - n) return in->FailPrefixed("bad data: field numbers out of bounds");
    n += delta;
    if (!field(static_cast<int>(n))) return false;
  }
  return true;
}

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_FIELDS_H_
