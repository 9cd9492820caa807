// The build stamp: one line naming when, with which compiler, how linked and
// from which source revision the executable was built. The source defining it
// is generated at build time.
#ifndef QUELLOR_AGENTS_QUELLOR_BUILD_STAMP_H_
#define QUELLOR_AGENTS_QUELLOR_BUILD_STAMP_H_

namespace quellor {

extern const char kBuildStamp[];

}  // namespace quellor

#endif  // QUELLOR_AGENTS_QUELLOR_BUILD_STAMP_H_
