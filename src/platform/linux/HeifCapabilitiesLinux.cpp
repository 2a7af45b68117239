#include "platform/HeifImageIO.h"

#include <libheif/heif.h>

namespace platform {

const HeifCapabilities &heifCapabilities()
{
    // Asked of the linked libheif once: which HEVC and AV1 codecs it really has.
    static const HeifCapabilities caps = [] {
        heif_init(nullptr);
        HeifCapabilities c;
        c.heicRead = heif_have_decoder_for_format(heif_compression_HEVC);
        c.avifRead = heif_have_decoder_for_format(heif_compression_AV1);
        c.heicWrite = heif_have_encoder_for_format(heif_compression_HEVC);
        c.avifWrite = heif_have_encoder_for_format(heif_compression_AV1);
        return c;
    }();
    return caps;
}

} // namespace platform
