/*
 * Checks the wire format from two sides: values sent through an encoder and its decoder must come
 * back equal, and payloads built by hand must be refused with the expected error. The hand-built
 * bytes come from the small U32 and Text helpers, so the refusal cases mostly don't depend on the
 * encoders. Tables of named cases run through SCOPED_TRACE, which puts the case's name or index in
 * a failure report. No socket is opened; SendFrame is not exercised here.
 */
#include "agents/quellor/store/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellor::store_child {
namespace {

using config::GetParametersByPathRequest;
using config::Parameter;
using config::ParametersPage;

// The format's little-endian number, written out separately from the encoder's own helper: U32(5)
// is 05 00 00 00.
std::string U32(std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string Text(std::string_view s) { return U32(static_cast<std::uint32_t>(s.size())) + std::string(s); }

TEST(StoreChildWire, RoundTrips) {
  // The second request pairs an empty path with a token holding a NUL byte; its explicit size of 3
  // keeps the literal from ending at the NUL.
  for (const GetParametersByPathRequest& request :
       {GetParametersByPathRequest{"/p/", true, std::nullopt}, GetParametersByPathRequest{"", false, std::string("t\0k", 3)}}) {
    Result<GetParametersByPathRequest> back = DecodeRequest(EncodeRequest(request));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->Path, request.Path);
    EXPECT_EQ(back->WithDecryption, request.WithDecryption);
    EXPECT_EQ(back->NextToken, request.NextToken);
  }

  Result<CarriedError> carried = DecodeError(EncodeError(Error(ErrorCode::kIo, "open /x: Permission denied", 13)));
  ASSERT_TRUE(carried.ok()) << carried.error().message();
  EXPECT_EQ(carried->error.code(), ErrorCode::kIo);
  EXPECT_EQ(carried->error.errnum(), 13);
  EXPECT_EQ(carried->error.message(), "open /x: Permission denied");
  // A failure without words is still a failure.
  carried = DecodeError(EncodeError(Error("")));
  ASSERT_TRUE(carried.ok()) << carried.error().message();
  EXPECT_EQ(carried->error, Error(""));

  // The entries cover each shape a page can carry: absent, name and value, value only, name only,
  // both empty, and present with neither. Their flags are 0, 7, 5, 3, 7 and 1. The next token is
  // set but empty, and must not come back as absent.
  const ParametersPage page{{std::nullopt, Parameter{"/p/a", "1"}, Parameter{std::nullopt, "v"},
                             Parameter{"/p/n", std::nullopt}, Parameter{"", ""}, Parameter{}},
                            ""};
  Result<ParametersPage> back = DecodePage(EncodePage(page), {}, "/p/");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->NextToken, page.NextToken);
  ASSERT_EQ(back->Parameters.size(), page.Parameters.size());
  for (std::size_t i = 0; i < page.Parameters.size(); ++i) {
    SCOPED_TRACE(i);
    // This must be an ASSERT, as the lines below dereference both entries.
    ASSERT_EQ(back->Parameters[i].has_value(), page.Parameters[i].has_value());
    if (!page.Parameters[i]) continue;
    EXPECT_EQ(back->Parameters[i]->Name, page.Parameters[i]->Name);
    EXPECT_EQ(back->Parameters[i]->Value, page.Parameters[i]->Value);
  }

  const std::string frame = Frame(FrameKind::kPage, "xyz");
  Result<FrameHeader> header = DecodeHeader(std::string_view(frame).substr(0, kFrameHeaderBytes));
  ASSERT_TRUE(header.ok()) << header.error().message();
  EXPECT_EQ(header->payload_length, 3U);
  EXPECT_EQ(header->kind, FrameKind::kPage);
}

TEST(StoreChildWire, MalformedFramesAreRefused) {
  // In turn: an unknown kind, a payload one byte over the maximum, a header without its kind byte,
  // and one with a byte too many.
  for (const std::string& header : {U32(0) + "X", U32(kMaxFramePayload + 1) + "P", U32(0), U32(0) + "PP"}) {
    EXPECT_EQ(DecodeHeader(header).error(), MalformedAnswer());
  }
  // The maximum itself is still accepted; no payload is needed, since only the header is decoded.
  EXPECT_TRUE(DecodeHeader(U32(kMaxFramePayload) + "P").ok());

  // Built by count, because a "\0" literal would convert to an empty string.
  const std::string no_token = std::string(1, '\0');
  // Each payload breaks one rule and is otherwise well formed up to that point. For instance, a
  // count of 3 with two bytes left fails before any entry is read, and flags 0x09 are the present
  // bit plus an unknown 8.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"empty", ""},
      {"token flag not 0 or 1", std::string(1, '\2') + U32(0)},
      {"token longer than the payload", "\1" + U32(5) + "abc"},
      {"count beyond the bytes left", no_token + U32(3) + std::string(2, '\0')},
      {"entries missing", no_token + U32(1)},
      {"unknown flag bits", no_token + U32(1) + "\x09" + Text("n")},
      {"name flag without the present flag", no_token + U32(1) + "\x02" + Text("n")},
      {"name cut short", no_token + U32(1) + "\x03" + U32(4) + "ab"},
      {"bytes left over", no_token + U32(0) + "z"},
  };
  for (const auto& [name, payload] : pages) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DecodePage(payload, {}, "/p/").error(), MalformedAnswer());
  }

  // The errno case uses 1 << 20, or 1048576, far above the 4095 that DecodeError takes.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"success is no error", std::string(1, '\0') + U32(0) + Text("x")},
      {"unknown code", "\x40" + U32(0) + Text("x")},
      {"errno out of range", "\x06" + U32(1 << 20) + Text("x")},
      {"bytes left over", "\x01" + U32(0) + Text("x") + "!"},
  };
  for (const auto& [name, payload] : errors) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DecodeError(payload).error(), MalformedAnswer());
  }

  // The message that is too long is complete in its payload, so only the kMaxLogMessage bound can
  // refuse it.
  const std::vector<std::pair<std::string, std::string>> records = {
      {"level DISABLED", std::string(1, '\0') + Text("x")},
      {"level SOURCE", "\x07" + Text("x")},
      {"level out of range", "\xff" + Text("x")},
      {"message too long", "\x03" + Text(std::string(kMaxLogMessage + 1, 'x'))},
      {"message longer than the payload", "\x03" + U32(4) + "ab"},
      {"no message", "\x03"},
      {"bytes left over", "\x03" + Text("x") + "!"},
  };
  for (const auto& [name, payload] : records) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DecodeLogRecord(payload).error(), MalformedAnswer());
  }

  // After the path come a decryption flag of 1, a token flag of 0 and a stray x, so every field
  // reads well and only the check for leftovers fails.
  EXPECT_EQ(DecodeRequest(Text("/p/") + std::string("\1\0x", 3)).error(), MalformedAnswer());
}

// Records carry the message as the log took it: nothing escaped, nothing
// added; only a message past the bound is cut, never inside a character.
TEST(StoreChildWire, LogRecordsRoundTrip) {
  const std::string euro = "\xe2\x82\xac";
  const std::string at_bound(kMaxLogMessage, 'm');
  // The three-byte character starts at the last byte within the bound: a plain cut at 65536 would
  // keep its first byte alone, so the cut must fall back to 65535.
  const std::string split = std::string(kMaxLogMessage - 1, 'm') + euro;
  struct Case {
    std::string name;
    log::LogLevel level;
    std::string message;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", log::LogLevel::kFatal, "", ""},
      {"line breaks and controls", log::LogLevel::kWarn, "a\nb\r\x1b[2J\x9b", "a\nb\r\x1b[2J\x9b"},
      {"not UTF-8, NUL", log::LogLevel::kInfo, std::string("\xff\0\xc3", 3), std::string("\xff\0\xc3", 3)},
      {"at the bound", log::LogLevel::kDebug, at_bound, at_bound},
      {"past the bound", log::LogLevel::kError, at_bound + "tail", at_bound},
      {"a character across the bound", log::LogLevel::kWarn, split, split.substr(0, kMaxLogMessage - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<LogRecord> record = DecodeLogRecord(EncodeLogRecord(c.level, c.message));
    ASSERT_TRUE(record.ok()) << record.error().message();
    EXPECT_EQ(record->level, c.level);
    EXPECT_EQ(record->message, c.want);
  }
}

TEST(StoreChildWire, PageWithMoreEntriesThanAReadTakesIsRefusedBeforeItIsBuilt) {
  ParametersPage page;
  // Four absent entries are enough, since the limit counts entries whether or not they are
  // present.
  page.Parameters.resize(4);
  // A count equal to the limit passes; only more is refused.
  EXPECT_TRUE(DecodePage(EncodePage(page), {.max_parameters = 4}, "/p/").ok());
  // The count alone decides: the entries themselves are not there.
  const std::string claim = std::string(1, '\0') + U32(0xFFFFFFFF);
  // The first payload is a complete page one entry over the limit, the second just a token flag
  // and a count. Both must give the limit's error, not the malformed one.
  for (const std::string& payload : {EncodePage(page), claim}) {
    Error err = DecodePage(payload, {.max_parameters = 3}, "/p/").error();
    EXPECT_EQ(err.message(), "parameter store: more than 3 parameters (reading /p/)");
    EXPECT_EQ(err, config::TooManyParameters({.max_parameters = 3}, "/p/"));
  }
}

}  // namespace
}  // namespace quellor::store_child
