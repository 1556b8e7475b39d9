# Warnings as errors for our own code, sanitizer builds as options.
set(ZORVEL_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Werror)

if(ZORVEL_SANITIZE)
  string(REPLACE "," ";" _zv_sanitizers "${ZORVEL_SANITIZE}")
  foreach(_san IN LISTS _zv_sanitizers)
    add_compile_options(-fsanitize=${_san})
    add_link_options(-fsanitize=${_san})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()
