# nq_layer_root(<name> <folders...>): an include root under the build folder that holds the
# given source folders (as links) and the platform headers in host/, and nothing else.
function(nq_layer_root name)
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  foreach(dir host ${ARGN})
    get_filename_component(parent ${root}/${dir} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT EXISTS ${root}/${dir})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${dir} ${root}/${dir} SYMBOLIC)
    endif()
  endforeach()
  set(NQ_LAYER_ROOT_${name} ${root} PARENT_SCOPE)
endfunction()

# The folders each layer may include from, its own and every one below it.
set(NQ_LAYER_DIRS_kubeclient kubeclient)
set(NQ_LAYER_DIRS_client ${NQ_LAYER_DIRS_kubeclient} client)
set(NQ_LAYER_DIRS_utils ${NQ_LAYER_DIRS_client} k8s/utils)
set(NQ_LAYER_DIRS_k8s ${NQ_LAYER_DIRS_client} k8s)
set(NQ_LAYER_DIRS_plugin ${NQ_LAYER_DIRS_k8s} plugin)

# nq_layer(<name> DIRS <source folders> [EXCLUDE <folder>] NEEDS <targets below>): the layer's
# object library nqk8s_<name>, compiled for the product (hidden visibility) against its own
# root. A layer without sources yet makes no target.
function(nq_layer name)
  cmake_parse_arguments(L "" "EXCLUDE" "DIRS;NEEDS" ${ARGN})
  set(sources)
  foreach(dir ${L_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${L_EXCLUDE}/")
  endif()
  if(NOT sources)
    return()
  endif()
  nq_layer_root(${name} ${NQ_LAYER_DIRS_${name}})
  set(target nqk8s_${name})
  add_library(${target} OBJECT ${sources})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${target} PRIVATE NQ_BUILDING_LIBRARY)
  target_include_directories(${target} PUBLIC ${NQ_LAYER_ROOT_${name}})
  target_link_libraries(${target} PUBLIC ${L_NEEDS} cpprestsdk::cpprest Boost::boost Boost::system
    OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endfunction()
