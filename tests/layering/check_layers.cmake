# Fails when a source of the core includes a header from a layer below which it does not sit:
# each folder may include itself and the folders listed for it here, nothing else of ours.
#   cmake -DSOURCE_DIR=<repository root> -P check_layers.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "pass -DSOURCE_DIR=<repository root>")
endif()

# The layers, lowest first: support <- bytecode <- model <- vm; bytecode <- verifier, disasm,
# krasm; report speaks for all of them.
set(_allowed_rida/support "")
set(_allowed_rida/bytecode rida/support)
set(_allowed_rida/model rida/support)
set(_allowed_rida/vm rida/support rida/bytecode rida/model)
set(_allowed_rida/verifier rida/support rida/bytecode)
set(_allowed_rida/disasm rida/support rida/bytecode)
set(_allowed_rida/report rida/support rida/bytecode rida/model rida/vm rida/verifier rida/disasm)
set(_allowed_krasm rida/support rida/bytecode)
set(_folders rida/support rida/bytecode rida/model rida/vm rida/verifier rida/disasm rida/report krasm)

# Single includes allowed across layers until the code moves: the program still carries the
# verifier's verdict type.
set(_exceptions "rida/bytecode/program.hpp -> rida/verifier/verify_error.hpp")

set(_violations "")
foreach(_folder IN LISTS _folders)
  file(GLOB _files "${SOURCE_DIR}/${_folder}/*.hpp" "${SOURCE_DIR}/${_folder}/*.cpp")
  foreach(_file IN LISTS _files)
    file(RELATIVE_PATH _rel "${SOURCE_DIR}" "${_file}")
    file(STRINGS "${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(_line IN LISTS _includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" _header "${_line}")
      get_filename_component(_header_folder "${_header}" DIRECTORY)
      if(_header_folder STREQUAL "" OR _header_folder STREQUAL _folder)
        continue()
      endif()
      if(NOT _header_folder IN_LIST _folders)
        list(APPEND _violations "${_rel}: includes ${_header}, which is not in a core folder")
        continue()
      endif()
      if(_header_folder IN_LIST _allowed_${_folder})
        continue()
      endif()
      if("${_rel} -> ${_header}" IN_LIST _exceptions)
        continue()
      endif()
      list(APPEND _violations "${_rel}: includes ${_header}, but ${_folder} may use only: ${_allowed_${_folder}}")
    endforeach()
  endforeach()
endforeach()

if(_violations)
  list(JOIN _violations "\n  " _text)
  message(FATAL_ERROR "includes against the layering:\n  ${_text}")
endif()
message(STATUS "layering respected")
