# Include paths of the project's targets. No target publishes the source
# root: each one stages the headers it offers to other targets as symbolic
# links under ${CMAKE_BINARY_DIR}/include/<target>/, keeping their
# source-tree paths (include/korvel_zum/zum/robot.h -> zum/robot.h), and
# publishes that folder. A consumer thus reaches the headers of the targets it
# links and nothing else: an include of another target's private header (or
# of a target it does not link) fails to compile.
#
# korvel_target_headers(<target> [PUBLIC <path>...] [PRIVATE <path>...]
#                       [INSTALL_INTERFACE <dir>])
#   <path>             a header or a whole folder, relative to the source root
#                      (or absolute, inside it): zum/robot.h, vyt
#   PUBLIC             what consumers of <target> include; its own sources see
#                      it too
#   PRIVATE            what only <target>'s own sources include besides
#                      (usually the target's whole folder)
#   INSTALL_INTERFACE  the include folder of the installed package, relative
#                      to the prefix, for an exported target
#
# A header or folder added later is seen at once (the links point into the
# source tree); a new PUBLIC entry needs a re-configure.
function(_korvel_stage_headers dir)
  file(REMOVE_RECURSE ${dir})  # drops links only: REMOVE_RECURSE does not follow them
  file(MAKE_DIRECTORY ${dir})
  foreach(p ${ARGN})
    if(IS_ABSOLUTE ${p})
      file(RELATIVE_PATH p ${PROJECT_SOURCE_DIR} ${p})
    endif()
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${p} OR p MATCHES "^\\.\\.")
      message(FATAL_ERROR "korvel_target_headers: ${p} is not in the source tree")
    endif()
    get_filename_component(parent ${dir}/${p} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${p} ${dir}/${p} SYMBOLIC)
  endforeach()
endfunction()

function(korvel_target_headers target)
  cmake_parse_arguments(A "" "INSTALL_INTERFACE" "PUBLIC;PRIVATE" ${ARGN})
  get_target_property(type ${target} TYPE)
  set(root ${CMAKE_BINARY_DIR}/include)
  if(A_PUBLIC)
    _korvel_stage_headers(${root}/${target} ${A_PUBLIC})
    set(scope PUBLIC)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(scope INTERFACE)
    endif()
    target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}/${target}>)
    if(A_INSTALL_INTERFACE)
      target_include_directories(${target} ${scope} $<INSTALL_INTERFACE:${A_INSTALL_INTERFACE}>)
    endif()
  endif()
  if(A_PRIVATE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      message(FATAL_ERROR "korvel_target_headers: ${target} has no sources of its own (PRIVATE)")
    endif()
    _korvel_stage_headers(${root}/${target}.private ${A_PRIVATE})
    target_include_directories(${target} PRIVATE ${root}/${target}.private)
  endif()
endfunction()
