/*
 * Checks only that platform::layerName returns a non-empty name.
 */
#include "platform/PlatformInfo.h"

#include <gtest/gtest.h>

TEST(PlatformInfo, NamesItsLayer)
{
    EXPECT_FALSE(platform::layerName().isEmpty());
}
