// The former name of core/os/temp_dir_testing.h, for the tests that still
// include it; remove it once none does.
#ifndef QUELLOR_CORE_OS_TEMP_DIR_H_
#define QUELLOR_CORE_OS_TEMP_DIR_H_

#include "core/os/temp_dir_testing.h"

namespace quellor::os {
using testing::TempDir;
}  // namespace quellor::os

#endif  // QUELLOR_CORE_OS_TEMP_DIR_H_
