#include "codecs/ImageCodecs.h"
#include "platform/HeifImageIO.h"

// The support flags follow what the platform's HEIF codecs can do on this system.

bool ImageCodecs::heicReadSupported()
{
    return platform::heifCapabilities().heicRead;
}

bool ImageCodecs::avifReadSupported()
{
    return platform::heifCapabilities().avifRead;
}

bool ImageCodecs::heicWriteSupported()
{
    return platform::heifCapabilities().heicWrite;
}

bool ImageCodecs::avifWriteSupported()
{
    return platform::heifCapabilities().avifWrite;
}
