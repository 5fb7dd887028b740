# Installation of the C++ libraries, public headers and CMake package, of
# the simulated robot and the TCP relay (bin), and of the Python modules (see
# python/CMakeLists.txt for the module destination).
#
#   cmake --install build                 # prefix: CMAKE_INSTALL_PREFIX (/usr/local)
#
# A consumer project then writes
#   find_package(korvelvyt REQUIRED)
#   target_link_libraries(app PRIVATE korvel::zum)
# The message types and the middleware are installed as libraries (the robot
# client needs them at run time); their headers are internal.
include(CMakePackageConfigHelpers)

# In the build tree each target's include path is its folder of staged
# headers (cmake/KorvelHeaders.cmake); the installed package points at the
# installed headers instead.
foreach(t runtime msgs middleware2)
  set_target_properties(korvel_${t} PROPERTIES EXPORT_NAME ${t})
endforeach()

# korvel::msgs and korvel::middleware2 are exported only because
# libkorvel_zum.so needs them at run time. The robot client installed is
# korvel_zum_installed: the build tree's library without its test seam
# (zum/CMakeLists.txt).
install(TARGETS korvel_zum_installed korvel_runtime korvel_msgs korvel_middleware2 EXPORT korvelvytTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Public headers, under include/korvelvyt/ with their source-tree paths.
# Each includes only headers installed here, and every name of ours that one
# of them mentions (korvel::..., in code or comments) is declared in one of
# them: robot.installed_package (tests/install) compiles every one of them in
# a project of its own and checks those names.
install(FILES ${KORVEL_ZUM_PUBLIC_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvelvyt/zum)
install(FILES
  ${PROJECT_SOURCE_DIR}/runtime/zum_scheduler.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvelvyt/runtime)
install(FILES
  ${PROJECT_SOURCE_DIR}/runtime/base/interrupt.h
  ${PROJECT_SOURCE_DIR}/runtime/base/time_statistics.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvelvyt/runtime/base)
install(FILES
  ${PROJECT_SOURCE_DIR}/runtime/scheduler/sched_task_latency.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvelvyt/runtime/scheduler)

set(_korvel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/korvelvyt)
install(EXPORT korvelvytTargets NAMESPACE korvel:: DESTINATION ${_korvel_cmake_dir})
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/korvelvytConfig.cmake.in [=[
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_dependency(Eigen3 3.4 NO_MODULE)
find_dependency(fastcdr 1)
find_dependency(fastrtps 2.9)
include("${CMAKE_CURRENT_LIST_DIR}/korvelvytTargets.cmake")
check_required_components(korvelvyt)
]=])
configure_package_config_file(${CMAKE_CURRENT_BINARY_DIR}/korvelvytConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/korvelvytConfig.cmake
  INSTALL_DESTINATION ${_korvel_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/korvelvytConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvelvytConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/korvelvytConfigVersion.cmake
        DESTINATION ${_korvel_cmake_dir})

# The simulated robot controller and the TCP relay, which the examples start
# (examples/korvel_sim.py finds them on PATH or under the prefix's bin). They
# find the installed libraries beside their own folder, so a tree installed
# under DESTDIR or moved elsewhere runs as well.
foreach(t korvel_sim_robot korvel_tcp_relay)
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The WAN links' process, which the Python module's WAN controllers start
# (vyt_client/wan_link_process.h); found from the libraries' folder.
if(TARGET korvel_wan_link)
  set_target_properties(korvel_wan_link PROPERTIES INSTALL_RPATH "$ORIGIN/../../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS korvel_wan_link RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/korvelvyt)
endif()
