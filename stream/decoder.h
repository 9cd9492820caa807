// StreamDecoder: the reading side of the value stream.
//
// Decode reads the next value from the input into a local slot, taking in
// the type descriptors that come before it. A received record is matched to
// the local record by field names; remote fields without a local place are
// skipped. Interface values are read by looking their name up in the name
// registry. Plans are compiled once per (local type, remote id) and skip plans
// once per remote id, and kept for the life of the decoder.
//
// Input is read through a 4096-byte read-ahead buffer, a whole message at a
// time. A message's buffer grows as its bytes arrive, so a count that claims
// more than the input holds costs only what actually came. Every count read
// from a message is checked against the bytes left in it before anything is
// reserved or looped over, and nesting is bounded (kMaxDepth).
//
//   StreamDecoder dec(&source);
//   types::Quellor slot;
//   Error err = dec.Decode(&slot);
#ifndef QUELLOR_STREAM_DECODER_H_
#define QUELLOR_STREAM_DECODER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "stream/io.h"
#include "stream/type.h"
#include "stream/wire.h"

namespace quellor::stream {

// How deeply types may nest in a plan, and values in a message.
inline constexpr int kMaxDepth = 100;

class StreamDecoder {
 public:
  // source is not owned and must outlive the decoder.
  explicit StreamDecoder(Source* source);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Reads the next value into slot, a value of type t. On failure the slot
  // is left as it was, and the next Decode starts at the next message.
  Error Decode(const Type& t, void* slot);
  template <typename T>
  Error Decode(T* slot) {
    return Decode(TypeOf<T>(), slot);
  }

  // True once the input has ended (or failed) and everything read from it has
  // been used: every further Decode fails at once.
  bool InputEnded() const;

  // The descriptor received for id, or null.
  const WireType* Received(TypeId id) const;

 private:
  struct Plan;
  struct SkipPlan;
  struct Compilation;

  // Framing.
  bool ReadByte(std::uint8_t* b);
  bool nextMessage();
  bool ReadMessage();
  bool readUint(std::uint64_t* v);
  bool readInt(std::int64_t* v);
  bool readMessageInt(std::int64_t* v);
  bool readLength(std::int64_t* n, bool* usable);
  std::size_t remaining() const { return msg_.size() - pos_; }
  void skip(std::size_t n) { pos_ += n; }
  bool Fail(Error err);
  bool FailPrefixed(std::string_view text);

  // Descriptors.
  bool TypeSequence(bool interface_mode, TypeId* id);
  bool ReadTypeDescriptor(WireType* w);
  template <typename F>
  bool ReadFields(int nfields, bool ignoring, F&& field);
  bool ReadCommonPart(WireType* w);
  bool ReadText(std::string* s);
  bool ReadId(const char* field, TypeId* id);
  const WireType* WireFor(TypeId id) const;
  std::string RemoteName(TypeId id) const;
  std::string TableText(TypeId id) const;

  // Plans.
  bool Compatible(const Type& t, TypeId r) const;
  // reference: the slot is reached through a reference (the top level), which
  // the local type text in messages shows.
  const Plan* GetPlan(const Type& t, TypeId r, bool reference);
  const Plan* Compile(Compilation* c, const Type& t, TypeId r, std::string_view name, int depth);
  const Plan* CompileRecord(Compilation* c, const Type& t, TypeId r, int depth);
  const SkipPlan* CompileSkip(Compilation* c, TypeId r, int depth);

  // Values.
  bool DecodeFresh(const Type& t, void* fresh, TypeId r, bool reference);
  bool DecodeValue(const Plan& plan, void* p);
  bool DecodeRecord(const Plan& plan, void* p);
  bool DecodeList(const Plan& plan, void* p);
  bool DecodeInterface(const Type& iface, Interface* out);
  bool Skip(const SkipPlan& plan);
  bool SkipElements(const SkipPlan& elem, std::uint64_t count);
  bool Enter();
  void Leave() { --depth_; }

  std::mutex mu_;
  Source* source_;
  // Read-ahead.
  std::uint8_t ahead_[4096];
  std::size_t ahead_pos_ = 0;
  std::size_t ahead_len_ = 0;
  bool input_done_ = false;
  Error input_err_;
  // The current message and the operation's error.
  std::vector<std::uint8_t> msg_;
  std::size_t pos_ = 0;
  Error err_;
  int depth_ = 0;
  // What the stream has taught so far.
  std::unordered_map<TypeId, WireType> received_;
  std::vector<std::unique_ptr<Plan>> plans_;
  std::vector<std::unique_ptr<SkipPlan>> skip_plans_;
  std::map<std::pair<const Type*, TypeId>, const Plan*> plan_cache_;
  std::unordered_map<TypeId, const SkipPlan*> skip_cache_;
};

}  // namespace quellor::stream

#endif  // QUELLOR_STREAM_DECODER_H_
