#include "stream/encoder.h"
#include <gtest/gtest.h>
TEST(Decoder, Placeholder) {}
