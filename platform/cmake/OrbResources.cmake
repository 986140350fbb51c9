# Resources and type libraries of modules, produced at build time.
#
# orb_add_resources(TARGET <target> RESOURCES <TYPE> <ID> <FILE> [<TYPE> <ID> <FILE>...])
#   Embeds each FILE in <target> as resource <ID> (a decimal number) of type <TYPE> (letters,
#   digits, _), found at run time with FindResourceW (platform/resource.h). Call it once per
#   target, in the directory that defines the target, and give it the target that is the
#   module itself (a SHARED or MODULE library, or an executable): the exported table would
#   not survive in a static library that nothing references. A relative FILE is taken from
#   the current source folder; a FILE made by another rule of the same directory (such as
#   orb_compile_typelib) is built first. The generated source lives in the build folder and
#   is regenerated whenever a FILE or the tool changes.
#
# orb_compile_typelib(<json> <output>)
#   Compiles a type library description (JSON; the format is described in
#   platform/tools/orb_typelib_compile.cc) into the binary form at build time. A relative
#   <json> is taken from the current source folder, a relative <output> from the current build
#   folder. Use <output> in orb_add_resources of the same directory (usually as TYPELIB 1), or
#   as a source or dependency of a target of that directory.
#
# Both run host tools built without sanitizers (platform/tools), so a sanitizer build never
# runs instrumented code at build time.

function(orb_add_resources)
  cmake_parse_arguments(R "" "TARGET" "RESOURCES" ${ARGN})
  if(NOT R_TARGET OR NOT TARGET ${R_TARGET})
    message(FATAL_ERROR "orb_add_resources: TARGET must name an existing target")
  endif()
  if(R_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orb_add_resources: unexpected arguments ${R_UNPARSED_ARGUMENTS}")
  endif()
  list(LENGTH R_RESOURCES count)
  math(EXPR rest "${count} % 3")
  if(count EQUAL 0 OR NOT rest EQUAL 0)
    message(FATAL_ERROR "orb_add_resources(${R_TARGET}): RESOURCES takes <TYPE> <ID> <FILE> triples")
  endif()
  get_target_property(done ${R_TARGET} ORB_RESOURCES_ADDED)
  if(done)
    message(FATAL_ERROR "orb_add_resources(${R_TARGET}): called twice for the same target")
  endif()

  set(args "")
  set(files "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 3)
    math(EXPR id_at "${i} + 1")
    math(EXPR file_at "${i} + 2")
    list(GET R_RESOURCES ${i} type)
    list(GET R_RESOURCES ${id_at} id)
    list(GET R_RESOURCES ${file_at} file)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND args "${type}" "${id}" "${file}")
    list(APPEND files "${file}")
  endforeach()

  set(out "${CMAKE_CURRENT_BINARY_DIR}/orb_resources/${R_TARGET}_resources.cc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/orb_resources"
    COMMAND orb_embed_resources "${out}" ${args}
    DEPENDS orb_embed_resources ${files}
    COMMENT "Embedding the resources of ${R_TARGET}"
    VERBATIM)
  target_sources(${R_TARGET} PRIVATE "${out}")
  target_include_directories(${R_TARGET} PRIVATE
    $<TARGET_PROPERTY:orbplatform,INTERFACE_INCLUDE_DIRECTORIES>)
  set_target_properties(${R_TARGET} PROPERTIES ORB_RESOURCES_ADDED TRUE)
endfunction()

function(orb_compile_typelib json output)
  get_filename_component(json "${json}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(output "${output}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(output_dir "${output}" DIRECTORY)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${output_dir}"
    COMMAND orb_typelib_compile "${json}" "${output}"
    DEPENDS orb_typelib_compile "${json}"
    COMMENT "Compiling the type library ${output}"
    VERBATIM)
endfunction()
