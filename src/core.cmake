# evs_core: the internals that the shared library and the hosts' library
# (host/) both need, compiled once into a static, position-independent
# library of hidden symbols: the shared library links it without exporting
# any of it, and host/ links it beside the shared library.
#
# evs_core_base is the part that needs nothing but the C library (log lines,
# descriptors, the safe directory walk); the run helper, linked statically
# and without JsonCpp, SQLite or the platform, links only that part.
set(EVS_CORE_BASE_SOURCES
  ${CMAKE_SOURCE_DIR}/src/frame/log.cpp
  ${CMAKE_SOURCE_DIR}/src/frame/descriptor.cpp
  ${CMAKE_SOURCE_DIR}/src/frame/safe_dir.cpp)
set(EVS_CORE_SOURCES
  ${CMAKE_SOURCE_DIR}/src/frame/transaction.cpp
  ${CMAKE_SOURCE_DIR}/src/engine/run_dir.cpp
  ${CMAKE_SOURCE_DIR}/src/engine/retention.cpp
  ${CMAKE_SOURCE_DIR}/src/engine/end_words.cpp)

# The headers code outside src/ may include: the core's interface. The
# core_interface test holds host/, cli/ and web/ to this list.
set(EVS_CORE_INTERFACE
  frame/depends.h
  frame/json_get.h
  frame/descriptor.h
  frame/safe_dir.h
  frame/sqlite_holders.h
  frame/proc_stat.h
  frame/paths.h
  engine/run_dir.h
  engine/retention.h
  engine/end_words.h
  engine/runner.h)

add_library(evs_core_base STATIC ${EVS_CORE_BASE_SOURCES})
# Its headers reach the public header (log.h declares the host's switches),
# which names the types of JsonCpp, SQLite and the platform: their headers,
# not their libraries.
target_include_directories(evs_core_base PUBLIC
  ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/platform/include
  $<TARGET_PROPERTY:PkgConfig::JSONCPP,INTERFACE_INCLUDE_DIRECTORIES>
  $<TARGET_PROPERTY:PkgConfig::SQLITE3,INTERFACE_INCLUDE_DIRECTORIES>)
set_target_properties(evs_core_base PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

add_library(evs_core STATIC ${EVS_CORE_SOURCES})
target_include_directories(evs_core PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(evs_core PUBLIC evs_core_base vornplatform PkgConfig::JSONCPP PkgConfig::SQLITE3)
set_target_properties(evs_core PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
