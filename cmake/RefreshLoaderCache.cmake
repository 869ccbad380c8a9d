# Run at install time: refreshes the dynamic loader's cache when kep's library
# was just installed into a folder that the loader searches, so programs linked
# with it start without a manual ldconfig. Installs into a private prefix or a
# staging DESTDIR leave the cache alone. Needs KEP_LDCONFIG and KEP_LIBDIR.
cmake_policy(VERSION 3.21)
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
if(IS_ABSOLUTE "${KEP_LIBDIR}")
  set(kep_libdir "${KEP_LIBDIR}")
else()
  set(kep_libdir "${CMAKE_INSTALL_PREFIX}/${KEP_LIBDIR}")
endif()
file(REAL_PATH "${kep_libdir}" kep_libdir)

# `ldconfig -v -N -X` prints each folder it searches as "FOLDER: (from ...)"
# without changing anything.
execute_process(COMMAND "${KEP_LDCONFIG}" -v -N -X
                OUTPUT_VARIABLE kep_ldconfig_listing ERROR_QUIET RESULT_VARIABLE kep_status)
string(REGEX MATCHALL "(^|\n)/[^:\n]*:" kep_loader_dirs "${kep_ldconfig_listing}")
set(kep_searched FALSE)
foreach(kep_dir IN LISTS kep_loader_dirs)
  string(REGEX REPLACE "^\n?(.*):$" "\\1" kep_dir "${kep_dir}")
  if(EXISTS "${kep_dir}")
    file(REAL_PATH "${kep_dir}" kep_dir)
    if(kep_dir STREQUAL kep_libdir)
      set(kep_searched TRUE)
    endif()
  endif()
endforeach()
if(NOT kep_searched)
  return()
endif()

execute_process(COMMAND "${KEP_LDCONFIG}" RESULT_VARIABLE kep_status ERROR_VARIABLE kep_error)
if(kep_status EQUAL 0)
  message(STATUS "Refreshed the loader cache for ${kep_libdir}")
else()
  message(WARNING "Could not refresh the loader cache (${kep_error}); run ldconfig as root "
                  "before starting programs linked with kep.")
endif()
