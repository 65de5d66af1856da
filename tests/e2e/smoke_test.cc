/*
 * Passes unconditionally, so it fails only if the end-to-end test binary cannot build or start.
 */
#include <gtest/gtest.h>
TEST(E2eSmoke, Builds) { SUCCEED(); }
