#include <gtest/gtest.h>
TEST(SyncMLStore, Placeholder) {}
