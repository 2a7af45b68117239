# The program's allocator on Linux is jemalloc: the encoders' threads allocate side by side, where
# the C library's one shared heap (which the program would otherwise set up to keep freed buffers)
# makes them wait for each other. The benchmarks take it as the program does, so that they measure
# what runs; the tests keep the C library's, whose buffer reuse they check, and the instrumented
# builds keep their runtimes' own.
if(NOT APPLE AND NOT TINDREL_SANITIZE AND NOT TINDREL_SANITIZE_THREAD AND NOT TINDREL_FUZZ)
    pkg_check_modules(JEMALLOC IMPORTED_TARGET jemalloc)
    if(NOT JEMALLOC_FOUND)
        message(WARNING "jemalloc not found (package libjemalloc-dev): the program keeps the C library's allocator")
    endif()
endif()

function(tindrel_use_program_allocator target)
    if(TARGET PkgConfig::JEMALLOC)
        # Linked although the program calls none of it by name: it takes malloc's place.
        target_link_libraries(${target} PRIVATE -Wl,--push-state,--no-as-needed PkgConfig::JEMALLOC -Wl,--pop-state)
    endif()
endfunction()
