// Carries out decoding plans on the current message: decodes values into
// local storage, reads past remote values that have no local place, and reads
// interface values (their registered name, the descriptors that travel with
// them, the concrete value). Every count is checked against the bytes left
// in the message before anything grows or loops, and values nest at most
// kMaxDepth levels.
//
//   ValueReader values(&in, &received, &plans);
//   values.StartOperation();
//   bool ok = values.DecodeFresh(TypeOf<Args>(), &args, remote_id, true);
#ifndef QUELLOR_STREAM_VALUE_READER_H_
#define QUELLOR_STREAM_VALUE_READER_H_

#include <cstdint>

#include "stream/descriptor.h"
#include "stream/framing.h"
#include "stream/plan.h"
#include "stream/type.h"

namespace quellor::stream {

class ValueReader {
 public:
  // None is owned; all must outlive the reader. Failures go to in's error.
  ValueReader(MessageReader* in, ReceivedTypes* received, PlanCache* plans)
      : in_(in), received_(received), plans_(plans) {}
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  void StartOperation() { depth_ = 0; }

  // Decodes a value of remote id r into fresh, a zero value of local type t:
  // a record in record form, anything else as a singleton. reference: see
  // PlanCache::Get.
  bool DecodeFresh(const Type& t, void* fresh, TypeId r, bool reference);
  // An interface value at the top of a message, of remote id r, into out.
  bool DecodeTopInterface(const Type& iface, TypeId r, Interface* out);

 private:
  const Plan* GetPlan(const Type& t, TypeId r, bool reference);
  bool ReadSingletonDelta();
  bool DecodeValue(const Plan& plan, void* p);
  bool DecodeRecord(const Plan& plan, void* p);
  bool DecodeList(const Plan& plan, void* p);
  bool DecodeInterface(const Type& iface, Interface* out);
  bool Skip(const SkipPlan& plan);
  bool SkipComposite(const SkipPlan& plan);
  bool SkipElements(const SkipPlan& elem, std::uint64_t count);
  bool OutOfRange(const Plan& plan);
  bool Enter();
  void Leave() { --depth_; }

  MessageReader* in_;
  ReceivedTypes* received_;
  PlanCache* plans_;
  int depth_ = 0;
};

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_VALUE_READER_H_
