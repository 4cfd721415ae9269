# Fails when a source includes a header of ours from where it may not: each folder of the core
# may include itself and the folders listed for it here; the binding (ririr/) and the tools sit on
# the whole core; inside the binding each file has a floor and includes only its own header and
# files on lower floors; inside each folder of the core the files stand on floors too, which the
# check finds itself: a file includes no file of its folder that includes it back, however
# indirectly.
#   cmake -DSOURCE_DIR=<repository root> -P check_layers.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "pass -DSOURCE_DIR=<repository root>")
endif()

# The core's layers, lowest first: support <- terms <- model <- vm; support <- bytecode <- vm,
# verifier, disasm, krasm; report speaks for all of them; picture draws models.
set(_allowed_rida/support "")
set(_allowed_rida/terms rida/support)
set(_allowed_rida/bytecode rida/support)
set(_allowed_rida/model rida/support rida/terms)
set(_allowed_rida/vm rida/support rida/bytecode rida/terms rida/model)
set(_allowed_rida/verifier rida/support rida/bytecode)
set(_allowed_rida/disasm rida/support rida/bytecode)
set(_allowed_rida/report rida/support rida/bytecode rida/terms rida/model rida/vm rida/verifier rida/disasm)
set(_allowed_krasm rida/support rida/bytecode)
set(_allowed_rida/picture rida/support rida/terms rida/model)
set(_core rida/support rida/terms rida/bytecode rida/model rida/vm rida/verifier rida/disasm rida/report krasm
    rida/picture)
# Above the core: the binding and the tools, each on all of it, none on another.
set(_allowed_ririr ${_core})
set(_allowed_tools/krelt ${_core})
set(_allowed_tools/gen_opref ${_core})
set(_folders ${_core} ririr tools/krelt tools/gen_opref)

# The binding's floors, lowest first. A file is named without its extension (x.hpp and x.cpp
# share a floor); a file of the binding that is not listed here is an error, so a new file is
# given its place when it is added.
#   0  CPython helpers
#   1  exceptions, the calls into the package's Python modules
#   2  the model and sample objects, assembled programs
#   3  integer readers (1-D and 2-D, samples among them)
#   4  what the objects, the machine and the verifiers can do, one job a file
#   5  what reads samples the way energies() does
#   6  what hands models over to other libraries
#   7  the classes, and the list of submodules
#   8  the submodules, which gather the classes and functions
#   9  the module
set(_ririr_floors
  py_support:0 row_threads:1
  errors:1 python_side:1
  model_object:2 assembled_program:2
  int_arrays:3 sample_sets:3
  model_terms:4 model_arrays:4 model_energies:4 model_bytes:4 model_picture:4 calldata:4 run_watch:4
  run_warnings:4 verifier_calls:4 model_restate:4
  model_constraints:5 model_weights:5 model_tables:5
  dimod_bridge:6 cqm_import:6
  vm_model:7 vm_machine:7 submodules:7
  vm:8 asm:8 verifier:8 verifier_strict:8
  module:9)
foreach(_entry IN LISTS _ririr_floors)
  string(REPLACE ":" ";" _pair "${_entry}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _floor)
  set(_floor_${_name} ${_floor})
endforeach()

set(_violations "")
foreach(_folder IN LISTS _folders)
  file(GLOB _files "${SOURCE_DIR}/${_folder}/*.hpp" "${SOURCE_DIR}/${_folder}/*.cpp" "${SOURCE_DIR}/${_folder}/*.inc")
  foreach(_file IN LISTS _files)
    file(RELATIVE_PATH _rel "${SOURCE_DIR}" "${_file}")
    get_filename_component(_stem "${_file}" NAME_WE)
    if(_folder STREQUAL "ririr" AND NOT DEFINED _floor_${_stem})
      list(APPEND _violations "${_rel}: has no floor in the binding (tests/layering/check_layers.cmake)")
      continue()
    endif()
    file(STRINGS "${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(_line IN LISTS _includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" _header "${_line}")
      get_filename_component(_header_folder "${_header}" DIRECTORY)
      if(_header_folder STREQUAL "")
        continue()
      endif()
      if(_header_folder STREQUAL _folder)
        if(_folder STREQUAL "ririr")
          get_filename_component(_header_stem "${_header}" NAME_WE)
          if(NOT DEFINED _floor_${_header_stem})
            list(APPEND _violations "${_rel}: includes ${_header}, which has no floor in the binding")
          elseif(NOT _header_stem STREQUAL _stem AND NOT _floor_${_header_stem} LESS _floor_${_stem})
            list(APPEND _violations "${_rel}: includes ${_header} (floor ${_floor_${_header_stem}}), but it stands on floor ${_floor_${_stem}} of the binding")
          endif()
        endif()
        continue()
      endif()
      if(NOT _header_folder IN_LIST _folders)
        list(APPEND _violations "${_rel}: includes ${_header}, which is not in a folder of ours")
        continue()
      endif()
      if(_header_folder IN_LIST _allowed_${_folder})
        continue()
      endif()
      string(REPLACE ";" ", " _may "${_allowed_${_folder}}")
      list(APPEND _violations "${_rel}: includes ${_header}, but ${_folder} may use only: ${_may}")
    endforeach()
  endforeach()
endforeach()

# Inside each folder of the core the files stand on floors too, without a list: a file (x.hpp and
# x.cpp together) includes only files of its folder that stand lower, which holds exactly when
# those includes run in no circle. The files left after taking away, again and again, every file
# that includes none of the others left (and then every file none of the others left includes)
# are the circles; each include among them is named.
foreach(_folder IN LISTS _core)
  file(GLOB _files "${SOURCE_DIR}/${_folder}/*.hpp" "${SOURCE_DIR}/${_folder}/*.cpp" "${SOURCE_DIR}/${_folder}/*.inc")
  set(_stems "")
  foreach(_file IN LISTS _files)
    get_filename_component(_stem "${_file}" NAME_WE)
    get_filename_component(_name "${_file}" NAME)
    list(APPEND _stems ${_stem})
    file(STRINGS "${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"${_folder}/")
    foreach(_line IN LISTS _includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" _header "${_line}")
      get_filename_component(_header_folder "${_header}" DIRECTORY)
      get_filename_component(_header_stem "${_header}" NAME_WE)
      if(_header_folder STREQUAL _folder AND NOT _header_stem STREQUAL _stem)
        list(APPEND _up_${_stem} ${_header_stem})
        list(APPEND _by_${_stem}_${_header_stem} "${_folder}/${_name}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _stems)
  set(_left ${_stems})
  foreach(_direction up down)
    set(_changed TRUE)
    while(_changed)
      set(_changed FALSE)
      foreach(_stem IN LISTS _left)
        set(_held FALSE)
        foreach(_other IN LISTS _left)
          if(_direction STREQUAL "up" AND "${_other}" IN_LIST _up_${_stem})
            set(_held TRUE)
          elseif(_direction STREQUAL "down" AND "${_stem}" IN_LIST _up_${_other})
            set(_held TRUE)
          endif()
        endforeach()
        if(NOT _held)
          list(REMOVE_ITEM _left ${_stem})
          set(_changed TRUE)
        endif()
      endforeach()
    endwhile()
  endforeach()
  foreach(_stem IN LISTS _left)
    foreach(_other IN LISTS _left)
      if("${_other}" IN_LIST _up_${_stem})
        list(REMOVE_DUPLICATES _by_${_stem}_${_other})
        foreach(_by IN LISTS _by_${_stem}_${_other})
          list(APPEND _violations "${_by}: includes ${_folder}/${_other}.hpp: one of a circle of includes inside ${_folder}, where each file may include only files on floors below its own")
        endforeach()
      endif()
    endforeach()
  endforeach()
  foreach(_stem IN LISTS _stems)
    unset(_up_${_stem})
    foreach(_other IN LISTS _stems)
      unset(_by_${_stem}_${_other})
    endforeach()
  endforeach()
endforeach()

if(_violations)
  list(JOIN _violations "\n  " _text)
  message(FATAL_ERROR "includes against the layering:\n  ${_text}")
endif()
message(STATUS "layering respected")
