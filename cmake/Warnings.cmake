# Warnings for the project's own targets (not for third-party headers).
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                    -Wold-style-cast -Wcast-align -Woverloaded-virtual
                    -Wimplicit-fallthrough)
if(OPVIEW_WERROR)
  add_compile_options(-Werror)
endif()
