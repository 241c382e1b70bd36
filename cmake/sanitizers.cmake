# CORVANE_SANITIZE: empty, "address,undefined" or "thread". Applied to the targets that ask for
# it with corvane_sanitize(); the probe child stays plain so that what it reports is its own.
set(CORVANE_SANITIZE "" CACHE STRING "Sanitizers for tests, demo and benchmarks")

function(corvane_sanitize target)
  if(CORVANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${CORVANE_SANITIZE}
      -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${CORVANE_SANITIZE})
  endif()
endfunction()
