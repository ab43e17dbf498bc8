# Tcl/Tk 8.6, the one Tk the program is built and tested with, as the
# target PkgConfig::TCLTK for every part that uses it. Tk 9 changed Tk's C
# and script interfaces: a build against it stops here.
if(APPLE)
  set(_pf_tk_hint "Install it with: brew install tcl-tk@8 (Homebrew's tcl-tk is Tcl/Tk 9)")
else()
  set(_pf_tk_hint "Install it with: sudo apt-get install tcl8.6-dev tk8.6-dev (or: make deps)")
endif()

pkg_check_modules(TCLTK IMPORTED_TARGET GLOBAL tk tcl)
if(NOT TCLTK_FOUND)
  message(FATAL_ERROR "Tcl/Tk 8.6 not found (pkg-config modules tk and tcl). ${_pf_tk_hint}")
endif()
foreach(_pf_module tk tcl)
  set(_pf_version "${TCLTK_${_pf_module}_VERSION}")
  if(_pf_version VERSION_LESS 8.6 OR _pf_version VERSION_GREATER_EQUAL 9)
    message(FATAL_ERROR "pkg-config found ${_pf_module} ${_pf_version} "
            "(${TCLTK_${_pf_module}_PREFIX}), but Pixelfund needs Tcl/Tk 8.6: "
            "Tcl/Tk 9 and versions before 8.6 are not supported. ${_pf_tk_hint}")
  endif()
endforeach()
message(STATUS "Tcl/Tk: tk ${TCLTK_tk_VERSION}, tcl ${TCLTK_tcl_VERSION}")
