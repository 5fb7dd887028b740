# Third-party packages, all from Debian 12.
find_package(Threads REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(spdlog 1.10 REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(tinyxml2 9 REQUIRED)
find_package(fastcdr 1 REQUIRED)
find_package(fastrtps 2.9 REQUIRED)
find_package(orocos_kdl 1.5 REQUIRED)   # no imported target: ${orocos_kdl_LIBRARIES}
find_package(urdfdom REQUIRED)          # the package ships no version file

# CPython 3.8: -DPYTHON_EXECUTABLE wins; else python3.8 on PATH; else the pyenv root.
if(NOT PYTHON_EXECUTABLE)
  find_program(_korvel_py38 NAMES python3.8)
  if(_korvel_py38)
    execute_process(COMMAND ${_korvel_py38} -c "import sys; print(sys.executable if sys.version_info[:2]==(3,8) else '')"
                    OUTPUT_VARIABLE _korvel_py38_exe OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT _korvel_py38_exe)
    execute_process(COMMAND pyenv root OUTPUT_VARIABLE _korvel_pyenv_root OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    file(GLOB _korvel_py38_cands "${_korvel_pyenv_root}/versions/3.8.*/bin/python3.8" "$ENV{HOME}/.pyenv/versions/3.8.*/bin/python3.8")
    if(_korvel_py38_cands)
      list(SORT _korvel_py38_cands COMPARE NATURAL ORDER DESCENDING)
      list(GET _korvel_py38_cands 0 _korvel_py38_exe)
    endif()
  endif()
  if(NOT _korvel_py38_exe)
    message(FATAL_ERROR "CPython 3.8 not found: put python3.8 on PATH, install it under the pyenv root, or pass -DPYTHON_EXECUTABLE=/path/to/python3.8")
  endif()
  set(PYTHON_EXECUTABLE ${_korvel_py38_exe} CACHE FILEPATH "CPython 3.8" FORCE)
endif()
execute_process(COMMAND ${PYTHON_EXECUTABLE} -c "import sys; print('%d.%d' % sys.version_info[:2])"
                OUTPUT_VARIABLE _korvel_pyver OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _korvel_pyver STREQUAL "3.8")
  message(FATAL_ERROR "${PYTHON_EXECUTABLE} is Python ${_korvel_pyver}; korvelvyt needs CPython 3.8")
endif()
find_package(pybind11 2.10 CONFIG REQUIRED)
message(STATUS "CPython 3.8: ${PYTHON_EXECUTABLE}")

# Install layout. Installed libraries and the Python modules find the
# project's shared libraries through their RUNPATH (the installed lib
# folder); in the build tree CMake points them at the build's own copies.
include(GNUInstallDirs)
set(CMAKE_INSTALL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH OFF)
