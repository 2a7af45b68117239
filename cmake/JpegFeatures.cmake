# mozjpeg exposes its extension parameters through jpeg_c_set_bool_param;
# libjpeg-turbo has the same libjpeg 62 interface without them.
include(CheckCSourceCompiles)
set(CMAKE_REQUIRED_INCLUDES ${JPEG_INCLUDE_DIRS})
set(CMAKE_REQUIRED_LIBRARIES ${JPEG_LINK_LIBRARIES})
check_c_source_compiles("
#include <stdio.h>
#include <jpeglib.h>
int main(void) {
    struct jpeg_compress_struct c;
    jpeg_c_set_bool_param(&c, JBOOLEAN_TRELLIS_QUANT, TRUE);
    jpeg_c_set_bool_param(&c, JBOOLEAN_TRELLIS_QUANT_DC, TRUE);
    jpeg_c_set_bool_param(&c, JBOOLEAN_USE_SCANS_IN_TRELLIS, TRUE);
    jpeg_c_set_bool_param(&c, JBOOLEAN_TRELLIS_Q_OPT, TRUE);
    return 0;
}" TINDREL_HAVE_MOZJPEG_PARAMS)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_LIBRARIES)

if(TINDREL_HAVE_MOZJPEG_PARAMS)
    set(TINDREL_JPEG_LIBRARY "mozjpeg")
else()
    set(TINDREL_JPEG_LIBRARY "libjpeg-turbo ${JPEG_VERSION}")
endif()
message(STATUS "JPEG library: ${TINDREL_JPEG_LIBRARY}")

function(tindrel_jpeg_features target)
    if(TINDREL_HAVE_MOZJPEG_PARAMS)
        target_compile_definitions(${target} PRIVATE TINDREL_HAVE_MOZJPEG_PARAMS=1)
    endif()
    target_compile_definitions(${target} PRIVATE TINDREL_JPEG_LIBRARY="${TINDREL_JPEG_LIBRARY}")
endfunction()
