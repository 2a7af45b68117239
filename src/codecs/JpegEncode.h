#pragma once

// Internal to the codecs and the engine: facts about ImageCodecs::encodeJpegMozjpeg's output.
namespace JpegEncode {

// Whether ImageCodecs::optimizeJpegLossless(encodeJpegMozjpeg(image, q), true) always gives
// back the encoder's own bytes, so that the rewrite can be skipped. With libjpeg-turbo it does:
// the rewrite copies the same quantised coefficients, tables and sampling, writes the same
// progressive scan script (it depends only on the components) with Huffman tables optimised
// over the same symbols, and replaces the source's JFIF marker with an identical one. mozjpeg
// chooses its scans and trellis-quantises from the pixels, so there the rewrite still runs.
// Any thread.
bool rewriteKeepsEncoderOutput();

} // namespace JpegEncode
