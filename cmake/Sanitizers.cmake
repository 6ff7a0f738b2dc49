# OPVIEW_SANITIZE=address,undefined builds everything with ASan and UBSan;
# OPVIEW_SANITIZE=thread with TSan. UBSan findings are fatal so that a test
# that triggers undefined behaviour fails instead of printing and passing.
if(OPVIEW_SANITIZE)
  add_compile_options(-fsanitize=${OPVIEW_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${OPVIEW_SANITIZE})
  if(OPVIEW_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# Fuzz builds instrument every library for coverage; the fuzz targets add
# the libFuzzer driver themselves.
if(OPVIEW_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
