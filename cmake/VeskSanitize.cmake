# Sanitizer and fuzzing builds, applied to every target of the build tree.
#
#   -DVESK_SANITIZE=address,undefined   ASan (with LeakSanitizer) and UBSan
#   -DVESK_SANITIZE=thread              ThreadSanitizer (a build of its own)
#   -DVESK_FUZZ=ON                      libFuzzer targets under tests/fuzz
#                                       (clang only; instruments the library)
#
# Any finding ends the process with an error: nothing is recovered from and
# nothing is suppressed.
set(VESK_SANITIZE "" CACHE STRING
  "Comma-separated sanitizers for every target, e.g. address,undefined or thread")
option(VESK_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(VESK_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VESK_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++)")
endif()

if(VESK_SANITIZE)
  if(MSVC OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "VESK_SANITIZE needs gcc or clang")
  endif()
  if(VESK_SANITIZE MATCHES "thread" AND VESK_SANITIZE MATCHES "address")
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  set(vesk_sanitize_flags -fsanitize=${VESK_SANITIZE} -fno-sanitize-recover=all
      -fno-omit-frame-pointer -g)
  add_compile_options(${vesk_sanitize_flags})
  add_link_options(-fsanitize=${VESK_SANITIZE})
  message(STATUS "sanitizers: ${VESK_SANITIZE}")
endif()

if(VESK_FUZZ)
  # Coverage feedback for the fuzzer in every object; the fuzz targets add
  # the libFuzzer driver at link time.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
