// The record form, in which records and type descriptors travel: for each
// field that is sent, the unsigned delta from the number of the field sent
// before it (the first delta counts from -1, so field 0 has delta 1), then the
// field's value; the delta 0 ends the record.
//
//   FieldWriter rec(&buf);
//   rec.Field(0), buf.PutLengthPrefixed(name);
//   rec.Field(2), buf.PutInt(id);
//   rec.End();                                     // 01 ... 02 ... 00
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

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_FIELDS_H_
