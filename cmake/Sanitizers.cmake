# Whole-build sanitizers, chosen with -DTREVALO_SANITIZE=address,undefined (or thread).
if(TREVALO_SANITIZE)
  add_compile_options(-fsanitize=${TREVALO_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${TREVALO_SANITIZE})
  if(TREVALO_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
