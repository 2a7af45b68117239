#pragma once

// Shared by the JPEG decoder and encoders. Include only from .cpp files that call libjpeg.

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

// The library's standard error manager followed by a jump buffer: errors jump back to the
// caller's setjmp with the value 1, warnings and trace messages are dropped.
struct JpegErrorManager
{
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

inline void jpegErrorExit(j_common_ptr cinfo)
{
    auto *mgr = reinterpret_cast<JpegErrorManager *>(cinfo->err);
    std::longjmp(mgr->jump, 1);
}

inline void jpegOutputMessage(j_common_ptr) {}

inline jpeg_error_mgr *installJpegErrorManager(JpegErrorManager &mgr)
{
    jpeg_error_mgr *err = jpeg_std_error(&mgr.pub);
    mgr.pub.error_exit = jpegErrorExit;
    mgr.pub.output_message = jpegOutputMessage;
    return err;
}
