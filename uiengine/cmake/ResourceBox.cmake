# vx_add_resource_box(<box> <folder>): packs every file under <folder> into
# a GResource under /vxbox/<box>/ (paths relative to the folder) and makes
# the object library vxbox_<box>. Link it straight into the program (not
# through a static library): its objects register the box before main runs.
# The box is rebuilt when a file in the folder changes or is added.
#
# Files made at build time join with
#   vx_add_resource_box(<box> <folder> GENERATED_DIR <dir> GENERATED <paths...>)
# (paths relative to <dir>, outputs of custom commands of the same folder's
# CMakeLists); the box is rebuilt when they change.
find_program(VX_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

function(vx_add_resource_box box folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "GENERATED_DIR" "GENERATED")
  get_filename_component(folder ${folder} ABSOLUTE)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${folder} ${folder}/*)
  list(APPEND files ${arg_GENERATED})
  list(SORT files)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/vxbox_${box})
  set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/vxbox/${box}\">\n")
  set(deps "")
  foreach(f IN LISTS files)
    string(APPEND xml "    <file>${f}</file>\n")
    if(f IN_LIST arg_GENERATED)
      list(APPEND deps ${arg_GENERATED_DIR}/${f})
    else()
      list(APPEND deps ${folder}/${f})
    endif()
  endforeach()
  set(sourcedirs --sourcedir=${folder})
  if(arg_GENERATED)
    list(APPEND sourcedirs --sourcedir=${arg_GENERATED_DIR})
  endif()
  string(APPEND xml "  </gresource>\n</gresources>\n")
  file(CONFIGURE OUTPUT ${dir}/box.gresource.xml CONTENT "${xml}" @ONLY)
  string(MAKE_C_IDENTIFIER "vxbox_${box}" cname)
  add_custom_command(
    OUTPUT ${dir}/box.c
    COMMAND ${VX_GLIB_COMPILE_RESOURCES} ${sourcedirs} --target=${dir}/box.c
            --generate-source --c-name ${cname} ${dir}/box.gresource.xml
    DEPENDS ${dir}/box.gresource.xml ${deps}
    COMMENT "Packing resource box ${box}"
    VERBATIM)
  pkg_check_modules(VX_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  add_library(vxbox_${box} OBJECT ${dir}/box.c)
  # Generated code: our warning flags are not its business.
  target_compile_options(vxbox_${box} PRIVATE -w)
  target_link_libraries(vxbox_${box} PUBLIC PkgConfig::VX_GIO)
endfunction()
