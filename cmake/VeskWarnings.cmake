# Warnings and floating-point rules shared by every target of the project.
function(vesk_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra
      # Results must be bit-exact: no contraction of a*b+c into fma.
      $<$<COMPILE_LANGUAGE:CXX>:-ffp-contract=off>)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "86")
      # x87 extended precision would change double results on 32-bit x86.
      target_compile_options(${target} PRIVATE -msse2 -mfpmath=sse)
    endif()
  endif()
endfunction()
