// Decoding plans: how a value of one remote type is read into one local type
// (Plan), and how a remote value without a local place is read past
// (SkipPlan).
//
// PlanCache compiles them from the local type descriptions and the received
// descriptors, a plan once per (local type, remote id) and a skip plan once
// per remote id, and keeps them for the life of the decoder. A failed
// compilation keeps its error instead, until a descriptor is received or the
// process-wide table hands out an id (either may change the outcome or its
// text): a peer that names a large descriptor that cannot be decoded in
// message after message costs one compilation, not one per message. A received
// record is matched to the local record by field names. Types may nest at
// most kMaxDepth levels. Plans are kept only for remote ids that are fixed
// or received, against the program's own local types, so together they stay
// within a small multiple of what ReceivedTypes may hold.
//
//   PlanCache plans(&received);
//   Result<const Plan*> plan = plans.Get(TypeOf<Args>(), remote_id, true);
#ifndef QUELLOR_STREAM_PLAN_H_
#define QUELLOR_STREAM_PLAN_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "stream/descriptor.h"
#include "stream/type.h"
#include "stream/wire.h"

namespace quellor::stream {

// How deeply types may nest in a plan, and values in a message.
inline constexpr int kMaxDepth = 100;

struct SkipPlan;

// Record plans are shared through the cache (a record may refer to itself);
// the others belong to the plan that uses them.
struct Plan {
  Kind kind = Kind::kBool;
  const Type* type = nullptr;  // the local type
  std::string name;            // for the out-of-range text of narrow numbers
  const Plan* elem = nullptr;  // lists and references
  struct Step {
    const Field* field = nullptr;  // the local field, or null to skip
    const Plan* plan = nullptr;
    const SkipPlan* skip = nullptr;
  };
  std::vector<Step> steps;  // records: one per remote field
};

struct SkipPlan {
  enum class Op : std::uint8_t { kUint, kComplex, kBytes, kInterface, kArray, kList, kMap, kRecord, kSelfEncoded };
  Op op = Op::kUint;
  std::int64_t len = 0;  // arrays
  const SkipPlan* elem = nullptr;
  const SkipPlan* key = nullptr;
  std::vector<const SkipPlan*> fields;
  WireType::Kind self_kind = WireType::Kind::kNone;
};

class PlanCache {
 public:
  // received is not owned and must outlive the cache.
  explicit PlanCache(const ReceivedTypes* received);
  ~PlanCache();
  PlanCache(const PlanCache&) = delete;
  PlanCache& operator=(const PlanCache&) = delete;

  // The plan for decoding a value of remote id r into local type t.
  // reference: the slot is reached through a reference (the top level),
  // which the local type text in messages shows.
  Result<const Plan*> Get(const Type& t, TypeId r, bool reference);

 private:
  struct Compilation;
  bool Compatible(const Type& t, TypeId r) const;
  const Plan* Compile(Compilation* c, const Type& t, TypeId r, std::string_view name, int depth);
  const Plan* CompileRecord(Compilation* c, const Type& t, TypeId r, int depth);
  const SkipPlan* CompileSkip(Compilation* c, TypeId r, int depth);

  const ReceivedTypes* received_;
  std::vector<std::unique_ptr<Plan>> plans_;
  std::vector<std::unique_ptr<SkipPlan>> skip_plans_;
  std::map<std::pair<const Type*, TypeId>, const Plan*> plan_cache_;
  // Failed compilations of received remote ids, with what was known then.
  struct Failure {
    Error err;
    std::size_t received = 0;  // received_->size()
    std::size_t table = 0;     // TableSize()
  };
  std::map<std::pair<const Type*, TypeId>, Failure> failures_;
  std::unordered_map<TypeId, const SkipPlan*> skip_cache_;
};

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_PLAN_H_
