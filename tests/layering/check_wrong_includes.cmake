# The layering check on a small tree of deliberately wrong includes (wrong_tree/): it must fail,
# naming each of them.
#   cmake -DSOURCE_DIR=<repository root> -P check_wrong_includes.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR}/tests/layering/wrong_tree
                        -P ${SOURCE_DIR}/tests/layering/check_layers.cmake
                RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(_result EQUAL 0)
  message(FATAL_ERROR "the layering check passed a tree of wrong includes:\n${_out}${_err}")
endif()
foreach(_expected
    "ririr/model_object.hpp: includes ririr/vm_model.hpp \\(floor 7\\), but it stands on floor 2"
    "rida/support/catalogue.hpp: includes rida/vm/machine.hpp, but rida/support may use only"
    "tools/krelt/main.cpp: includes ririr/py_support.hpp, but tools/krelt may use only"
    "rida/verifier/stack_depths.hpp: includes rida/verifier/verifier.hpp: one of a circle of includes inside rida/verifier"
    "rida/verifier/verifier.cpp: includes rida/verifier/stack_depths.hpp: one of a circle of includes inside rida/verifier")
  if(NOT _err MATCHES "${_expected}")
    message(FATAL_ERROR "the layering check did not report `${_expected}`:\n${_err}")
  endif()
endforeach()
# Only the circle is named: the file beneath it, which the others include, is not.
if(_err MATCHES "includes rida/verifier/verify_error.hpp")
  message(FATAL_ERROR "the layering check named an include outside the circle:\n${_err}")
endif()
message(STATUS "wrong includes refused")
