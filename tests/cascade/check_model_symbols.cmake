# Fails when a function the cascade runtime calls out of line (or emits as a
# weak copy) is also defined by the generated models. The models are built
# without optimisation, and the linker keeps whichever copy of such a
# function it meets first, so a shared copy can put unoptimised code on the
# scan's path. Only reference counting and container growth, which run per
# job or at load time, may be shared.
execute_process(COMMAND ${NM} --defined-only ${MODELS} OUTPUT_VARIABLE models_out RESULT_VARIABLE rc1)
execute_process(COMMAND ${NM} ${RUNTIME} OUTPUT_VARIABLE runtime_out RESULT_VARIABLE rc2)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "nm failed")
endif()

function(symbols out text pattern)
  string(REPLACE "\n" ";" lines "${text}")
  set(result "")
  foreach(line ${lines})
    if(line MATCHES "${pattern}")
      list(APPEND result "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Weak definitions of the models; undefined references and weak definitions
# of the runtime.
symbols(model_weak "${models_out}" "^[0-9a-fA-F]+ [WV] (.+)$")
symbols(runtime_weak "${runtime_out}" "^[0-9a-fA-F]+ W (.+)$")
symbols(runtime_undefined "${runtime_out}" "^ +U (.+)$")
set(runtime_refs ${runtime_weak} ${runtime_undefined})

set(shared "")
foreach(sym ${runtime_refs})
  list(FIND model_weak "${sym}" at)
  if(at GREATER -1 AND NOT sym MATCHES "_Sp_counted_base|_M_realloc_insert")
    list(APPEND shared "${sym}")
  endif()
endforeach()
if(shared)
  list(JOIN shared "\n  " text)
  message(FATAL_ERROR "the models carry copies of runtime code:\n  ${text}")
endif()
list(LENGTH model_weak n)
message(STATUS "models share no runtime code (${n} weak definitions checked)")
