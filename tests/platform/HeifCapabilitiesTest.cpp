#include "codecs/ImageCodecs.h"
#include "platform/HeifImageIO.h"

#include <gtest/gtest.h>

// Debian 12's libheif is built with libde265, x265, aom and dav1d.
TEST(HeifCapabilities, ReportsTheLinkedCodecs)
{
    const auto &caps = platform::heifCapabilities();
    EXPECT_TRUE(caps.heicRead);
    EXPECT_TRUE(caps.avifRead);
    EXPECT_TRUE(caps.heicWrite);
    EXPECT_TRUE(caps.avifWrite);
    EXPECT_EQ(ImageCodecs::heicReadSupported(), caps.heicRead);
    EXPECT_EQ(ImageCodecs::avifWriteSupported(), caps.avifWrite);
}
