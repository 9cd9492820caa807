#include "stream/decoder.h"

#include <utility>

namespace quellor::stream {

StreamDecoder::StreamDecoder(Source* source) : in_(source), plans_(&received_), values_(&in_, &received_, &plans_) {}

Error StreamDecoder::Decode(const Type& t, void* slot) {
  std::lock_guard<std::mutex> lock(mu_);
  in_.StartOperation();
  values_.StartOperation();
  TypeId r;
  if (!received_.ReadTypeSequence(&in_, SequenceMode::kTopLevel, &r)) return in_.TakeError();
  // The value goes into a fresh slot of its own, moved in once it is whole.
  if (t.kind == Kind::kInterface) {
    Interface fresh;
    if (!values_.DecodeTopInterface(t, r, &fresh)) return in_.TakeError();
    *t.as_interface(slot) = std::move(fresh);
    return Error();
  }
  Interface holder;  // small values live inline
  void* fresh = holder.Emplace(t);
  if (!values_.DecodeFresh(t, fresh, r, true)) return in_.TakeError();
  t.move_assign(slot, fresh);
  return Error();
}

}  // namespace quellor::stream
