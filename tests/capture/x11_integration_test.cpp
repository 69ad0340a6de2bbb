#include <gtest/gtest.h>
TEST(X11, Placeholder) {}
