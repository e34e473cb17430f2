# Whole-build sanitizers, chosen with -DTREVALO_SANITIZE=address,undefined (or thread).
# Their reports need the line tables only (-g1), which compile far faster than full
# debug information.
if(TREVALO_SANITIZE)
  add_compile_options(-fsanitize=${TREVALO_SANITIZE} -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=${TREVALO_SANITIZE})
  if(TREVALO_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
