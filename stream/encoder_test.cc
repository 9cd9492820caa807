#include "stream/encoder.h"
#include <gtest/gtest.h>
TEST(Encoder, Placeholder) {}
