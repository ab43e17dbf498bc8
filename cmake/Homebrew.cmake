# On macOS: the Homebrew formulae this build needs that Homebrew keeps out
# of its prefix ("keg-only"), so that pkg-config cannot find them there:
# tcl-tk@8 (Homebrew's tcl-tk is Tcl/Tk 9) and openssl@3. The pkg-config
# folder of each one installed goes ahead of the search path.
if(NOT APPLE)
  return()
endif()

set(_pf_brew_prefixes "")
find_program(PIXELFUND_BREW brew)
if(PIXELFUND_BREW)
  execute_process(COMMAND "${PIXELFUND_BREW}" --prefix
                  OUTPUT_VARIABLE _pf_prefix OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  list(APPEND _pf_brew_prefixes "${_pf_prefix}")
endif()
list(APPEND _pf_brew_prefixes "$ENV{HOMEBREW_PREFIX}" /opt/homebrew /usr/local)

foreach(_pf_formula tcl-tk@8 openssl@3)
  foreach(_pf_prefix IN LISTS _pf_brew_prefixes)
    set(_pf_dir "${_pf_prefix}/opt/${_pf_formula}/lib/pkgconfig")
    if(_pf_prefix AND IS_DIRECTORY "${_pf_dir}")
      message(STATUS "Homebrew ${_pf_formula}: ${_pf_dir}")
      if(DEFINED ENV{PKG_CONFIG_PATH} AND NOT "$ENV{PKG_CONFIG_PATH}" STREQUAL "")
        set(ENV{PKG_CONFIG_PATH} "${_pf_dir}:$ENV{PKG_CONFIG_PATH}")
      else()
        set(ENV{PKG_CONFIG_PATH} "${_pf_dir}")
      endif()
      break()
    endif()
  endforeach()
endforeach()
