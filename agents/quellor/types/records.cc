/*
 * Describes each record to the stream library, so that it can be encoded and decoded by field.
 * Each StreamType() builds its description on the first call and then returns the same object.
 * RegisterRequestTypes() enters the two request records in the name registry, which has to happen
 * before a request can travel as a Quellor value.
 */
#include "agents/quellor/types/records.h"

#include "stream/registry.h"

namespace quellor::types {

using stream::FieldOf;

const stream::Type& Quellor::StreamType() {
  static const stream::Type type = stream::InterfaceType<Quellor>(std::string(kImportPath), "Quellor");
  return type;
}

const stream::Type& GetProcessBindingsArgs::StreamType() {
  using R = GetProcessBindingsArgs;
  // The list order is the order on the wire, so a new or moved entry changes what the peer reads.
  static const stream::Type type = stream::RecordType<R>(
      std::string(kImportPath), "GetProcessBindingsArgs",
      {FieldOf<&R::Pid>("Pid"), FieldOf<&R::Ppid>("Ppid"), FieldOf<&R::NameForLog>("NameForLog"),
       FieldOf<&R::SortBinds>("SortBinds")});
  return type;
}

const stream::Type& GetVersionArgs::StreamType() {
  static const stream::Type type = stream::RecordType<GetVersionArgs>(std::string(kImportPath), "GetVersionArgs", {});
  return type;
}

const stream::Type& GetProcessBindingsResponse::StreamType() {
  using R = GetProcessBindingsResponse;
  static const stream::Type type = stream::RecordType<R>(
      std::string(kImportPath), "GetProcessBindingsResponse",
      {FieldOf<&R::Bind>("Bind"), FieldOf<&R::Namespace>("Namespace")});
  return type;
}

const stream::Type& GetVersionResponse::StreamType() {
  using R = GetVersionResponse;
  static const stream::Type type = stream::RecordType<R>(
      std::string(kImportPath), "GetVersionResponse",
      {FieldOf<&R::Version>("Version"), FieldOf<&R::BuildVersion>("BuildVersion")});
  return type;
}

Error RegisterRequestTypes() {
  // An Error that tests true is a failure; the second record is then left unregistered.
  if (Error err = stream::RegisterType(GetProcessBindingsArgs::StreamType())) return err;
  return stream::RegisterType(GetVersionArgs::StreamType());
}

}  // namespace quellor::types
