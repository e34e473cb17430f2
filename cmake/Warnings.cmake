# Warning flags for the project's own targets: trevalo_warnings(target).
function(trevalo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion)
  if(TREVALO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
