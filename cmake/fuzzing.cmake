# kvln_fuzz_coverage(LIBRARY): with KVLN_FUZZ, the fuzz targets get coverage
# feedback from LIBRARY's code, not only from the fuzz drivers. Linking with
# the same flag brings the sanitizer runtime that the coverage hooks need into
# every other program built from LIBRARY. Each folder calls it for its own
# libraries.
function(kvln_fuzz_coverage library)
  if(KVLN_FUZZ)
    target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link)
    target_link_options(${library} INTERFACE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
